// libFuzzer target for the messenger's XML reader: any frame text parses or fails with a message,
// never crashes, and what it reads writes back to text that reads the same.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "messenger/xml.h"

namespace {

bool plain_name(std::string_view name)
{
    if (name.empty())
        return false;
    for (char c : name)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ':'
                || c == '_' || c == '-' || c == '.'))
            return false;
    return true;
}

// Names written without escaping read back the same only when they are plain.
bool plain_tree(const velok::messenger::XmlElement &e)
{
    if (!plain_name(e.name))
        return false;
    for (const auto &[k, v] : e.attributes)
        if (!plain_name(k))
            return false;
    for (const auto &c : e.children)
        if (!plain_tree(c))
            return false;
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    using namespace velok::messenger;
    const std::string_view text(reinterpret_cast<const char *>(data), size);
    XmlCursor cursor { text, 0 };
    skip_misc(cursor);
    auto parsed = parse_xml(cursor);
    if (!parsed) {
        if (!parsed.error().starts_with("XML: "))
            __builtin_trap();
        return 0;
    }
    if (cursor.pos > text.size())
        __builtin_trap();
    parsed->find_descendant("body");
    if (xml_unescape(xml_escape(parsed->text)) != parsed->text)
        __builtin_trap();
    if (plain_tree(*parsed)) {
        const std::string written = parsed->to_xml();
        XmlCursor again { written, 0 };
        auto reread = parse_xml(again);
        if (!reread || reread->to_xml() != written || again.pos != written.size())
            __builtin_trap();
    }
    return 0;
}
