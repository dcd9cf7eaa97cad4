#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.h"

namespace velok::messenger {

// One XML element with its whole subtree, as a stanza needs it: no namespace resolution (a
// prefix stays part of a name, xmlns is an ordinary attribute), lookups by local name.
struct XmlElement
{
    std::string name;
    std::vector<std::pair<std::string, std::string>> attributes; // document order, decoded
    std::vector<XmlElement> children;
    std::string text; // all character data directly inside, concatenated

    static XmlElement make(std::string name);

    XmlElement with_attr(std::string key, std::string value) &&;
    XmlElement with_child(XmlElement child) &&;
    XmlElement with_text(std::string text) &&;

    // The first attribute with exactly this key.
    std::optional<std::string_view> attr(std::string_view key) const;
    // The first direct child with this local name.
    const XmlElement *child(std::string_view local) const;
    std::optional<std::string> child_text(std::string_view local) const;
    std::string_view local_name() const;
    // Depth-first, pre-order, the element itself first.
    const XmlElement *find_descendant(std::string_view local) const;

    std::string to_xml() const;
};

std::string_view local_name_of(std::string_view name);

struct XmlCursor
{
    std::string_view input;
    size_t pos = 0;

    std::string_view rest() const { return input.substr(pos); }
    bool at_end() const { return pos >= input.size(); }
};

// A frame nests no deeper than this; deeper input fails instead of exhausting the stack.
inline constexpr int k_max_xml_depth = 128;

// Parses the element that starts at the cursor and leaves the cursor right behind it.
core::Result<XmlElement> parse_xml(XmlCursor &cursor);
// Past any white space, comments and processing instructions.
void skip_misc(XmlCursor &cursor);
void skip_whitespace(XmlCursor &cursor);
std::string_view read_name(XmlCursor &cursor);

std::string xml_escape(std::string_view text);
std::string xml_unescape(std::string_view text);

// A room of the group service "conference." + domain; a resource part never matches.
bool is_group_jid(std::string_view jid, std::string_view domain);

} // namespace velok::messenger
