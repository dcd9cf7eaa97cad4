/*
 * Builds, searches, writes and parses small XML trees. Parsing is recursive descent over a shared
 * cursor: each helper moves the cursor past what it consumed, and a nested element is read by the
 * same function one level deeper. Attribute values and character data are decoded while parsing
 * and escaped again while writing, so a tree holds plain text in between. Lookups hand out views
 * and pointers into the tree, which last only while the element stays alive and unchanged.
 */
#include "messenger/xml.h"

#include "core/text.h"
#include "core/utf8.h"
#include "messenger/strings.h"

namespace velok::messenger {

XmlElement XmlElement::make(std::string name)
{
    XmlElement e;
    e.name = std::move(name);
    return e;
}

// Moves the element out, so a named one has to be assigned back, as iq_exchange does. The key is
// not checked for duplicates; attr() would go on finding the earlier one.
XmlElement XmlElement::with_attr(std::string key, std::string value) &&
{
    attributes.emplace_back(std::move(key), std::move(value));
    return std::move(*this);
}

XmlElement XmlElement::with_child(XmlElement child) &&
{
    children.push_back(std::move(child));
    return std::move(*this);
}

// Replaces the text set before, unlike the other two builders, which append.
XmlElement XmlElement::with_text(std::string value) &&
{
    text = std::move(value);
    return std::move(*this);
}

std::optional<std::string_view> XmlElement::attr(std::string_view key) const
{
    for (const auto &[k, v] : attributes)
        if (k == key)
            return std::string_view(v);
    return std::nullopt;
}

const XmlElement *XmlElement::child(std::string_view local) const
{
    for (const auto &c : children)
        if (c.local_name() == local)
            return &c;
    return nullptr;
}

// No such child gives nullopt; a child without character data gives an empty string.
std::optional<std::string> XmlElement::child_text(std::string_view local) const
{
    if (const XmlElement *c = child(local))
        return c->text;
    return std::nullopt;
}

// Cuts at the last colon: "stream:features" gives "features", and a name without a colon comes
// back whole. The result is a view into the argument.
std::string_view local_name_of(std::string_view name)
{
    const size_t colon = name.rfind(':');
    return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

std::string_view XmlElement::local_name() const
{
    return local_name_of(name);
}

const XmlElement *XmlElement::find_descendant(std::string_view local) const
{
    if (local_name() == local)
        return this;
    for (const auto &c : children)
        if (const XmlElement *found = c.find_descendant(local))
            return found;
    return nullptr;
}

namespace {

// All text goes before the children, since the tree does not record where between them it stood.
// Names are written as they are; only values and text are escaped.
void write_element(const XmlElement &e, std::string &out)
{
    out += '<';
    out += e.name;
    for (const auto &[k, v] : e.attributes) {
        out += ' ';
        out += k;
        out += "=\"";
        out += xml_escape(v);
        out += '"';
    }
    if (e.children.empty() && e.text.empty()) {
        out += "/>";
        return;
    }
    out += '>';
    out += xml_escape(e.text);
    for (const auto &c : e.children)
        write_element(c, out);
    out += "</";
    out += e.name;
    out += '>';
}

// The position is taken by value, so decoding the code point here does not move the caller's
// cursor.
bool is_space_at(std::string_view s, size_t pos)
{
    return core::is_white_space(core::next_code_point(s, pos));
}

// Reads the start tag, then content up to the matching end tag. On failure the cursor stays
// wherever parsing stopped, so only a success leaves it at a usable place.
core::Result<XmlElement> parse_element(XmlCursor &cur, int depth)
{
    if (depth > k_max_xml_depth)
        return core::fail("XML: nesting too deep");
    if (cur.at_end() || cur.input[cur.pos] != '<')
        return core::fail("XML: element expected");
    ++cur.pos;
    XmlElement e;
    e.name = std::string(read_name(cur));

    // Attributes.
    for (;;) {
        skip_whitespace(cur);
        if (cur.at_end())
            return core::fail("XML: unexpected end");
        const std::string_view rest = cur.rest();
        // An empty-element tag ends here and never reaches the content loop, which would wait for
        // an end tag.
        if (rest.starts_with("/>")) {
            cur.pos += 2;
            return e;
        }
        if (rest[0] == '>') {
            ++cur.pos;
            break;
        }
        std::string key(read_name(cur));
        if (key.empty())
            return core::fail("XML: bad attribute");
        skip_whitespace(cur);
        if (cur.at_end() || cur.input[cur.pos] != '=')
            return core::fail("XML: = expected");
        ++cur.pos;
        skip_whitespace(cur);
        if (cur.at_end())
            return core::fail("XML: unexpected end");
        const char quote = cur.input[cur.pos];
        if (quote != '"' && quote != '\'')
            return core::fail("XML: quote expected");
        // Only the same kind of quote ends the value, so the other kind may stand inside it. The
        // search runs on the raw input, before decoding, so an escaped quote does not end it
        // either.
        const size_t close = cur.input.find(quote, cur.pos + 1);
        if (close == std::string_view::npos)
            return core::fail("XML: unterminated attribute");
        e.attributes.emplace_back(
            std::move(key), xml_unescape(cur.input.substr(cur.pos + 1, close - cur.pos - 1)));
        cur.pos = close + 1;
    }

    // Content.
    for (;;) {
        if (cur.at_end())
            return core::fail("XML: <" + e.name + "> not closed");
        const std::string_view rest = cur.rest();
        if (rest.starts_with("</")) {
            cur.pos += 2;
            const std::string_view closing = read_name(cur);
            // Compares whole names, prefix included: "a:x" is not closed by "x".
            if (closing != e.name)
                return core::fail("XML: </" + std::string(closing) + "> closes <" + e.name + ">");
            skip_whitespace(cur);
            if (cur.at_end() || cur.input[cur.pos] != '>')
                return core::fail("XML: > expected");
            ++cur.pos;
            return e;
        }
        if (rest.starts_with("<![CDATA[")) {
            const size_t end = rest.find("]]>");
            if (end == std::string_view::npos)
                return core::fail("XML: unterminated CDATA");
            // Taken without decoding, so an ampersand stays as written. In "<![CDATA[a<b]]>" the
            // end is found at 12: the 3 bytes from 9 on are kept and the cursor moves 15.
            e.text.append(rest.substr(9, end - 9));
            cur.pos += end + 3;
            continue;
        }
        if (rest.starts_with("<!--") || rest.starts_with("<?")) {
            skip_misc(cur);
            continue;
        }
        // Has to follow the tests for end tags, CDATA, comments and instructions, which begin with
        // the same character.
        if (rest[0] == '<') {
            auto child = parse_element(cur, depth + 1);
            if (!child)
                return core::fail(child.error());
            e.children.push_back(std::move(child.value()));
            continue;
        }
        // The run holds at least one byte here, as the end of input and a leading "<" were handled
        // above, so the loop always advances.
        const size_t lt = rest.find('<');
        const std::string_view data = lt == std::string_view::npos ? rest : rest.substr(0, lt);
        e.text += xml_unescape(data);
        cur.pos += data.size();
    }
}

} // namespace

std::string XmlElement::to_xml() const
{
    std::string out;
    write_element(*this, out);
    return out;
}

std::string xml_escape(std::string_view text)
{
    // The ampersand goes first; later, it would escape the ampersands of the other replacements,
    // turning "&lt;" into "&amp;lt;".
    std::string s = replace_all(std::string(text), "&", "&amp;");
    s = replace_all(std::move(s), "<", "&lt;");
    s = replace_all(std::move(s), ">", "&gt;");
    s = replace_all(std::move(s), "\"", "&quot;");
    return replace_all(std::move(s), "'", "&apos;");
}

// Decodes in one pass without rescanning its output: "&amp;lt;" becomes "&lt;", not "<".
std::string xml_unescape(std::string_view text)
{
    if (text.find('&') == std::string_view::npos)
        return std::string(text);
    std::string out;
    out.reserve(text.size());
    size_t pos = 0;
    while (pos < text.size()) {
        const size_t amp = text.find('&', pos);
        if (amp == std::string_view::npos) {
            out.append(text.substr(pos));
            break;
        }
        out.append(text.substr(pos, amp - pos));
        // Only the next 10 bytes can hold the semicolon of a known reference; looking no
        // further keeps a text of many bare ampersands linear.
        const size_t semi = text.substr(0, amp + 11).find(';', amp + 1);
        if (semi != std::string_view::npos) {
            if (auto c = core::xml_reference(text.substr(amp + 1, semi - amp - 1))) {
                core::append_utf8(out, *c);
                pos = semi + 1;
                continue;
            }
        }
        // An ampersand that begins no recognised reference is kept literally instead of failing
        // the parse.
        out += '&';
        pos = amp + 1;
    }
    return out;
}

// Decodes each code point on a copy of the position and takes it over only for white space, so the
// cursor stops in front of the first other character.
void skip_whitespace(XmlCursor &cur)
{
    while (!cur.at_end()) {
        size_t next = cur.pos;
        if (!core::is_white_space(core::next_code_point(cur.input, next)))
            return;
        cur.pos = next;
    }
}

void skip_misc(XmlCursor &cur)
{
    for (;;) {
        skip_whitespace(cur);
        const std::string_view rest = cur.rest();
        std::string_view end;
        if (rest.starts_with("<?"))
            end = "?>";
        else if (rest.starts_with("<!--"))
            end = "-->";
        else
            return;
        // An unterminated comment or instruction consumes the rest of the input; inside an element
        // this then fails as not closed.
        const size_t found = rest.find(end);
        cur.pos = found == std::string_view::npos ? cur.input.size() : cur.pos + found + end.size();
    }
}

// Returns an empty view, without moving, when a delimiter stands at the cursor; the attribute loop
// relies on this to refuse a missing name. The view points into the input.
std::string_view read_name(XmlCursor &cur)
{
    const size_t start = cur.pos;
    while (!cur.at_end()) {
        const char c = cur.input[cur.pos];
        if (c == '/' || c == '=' || c == '>' || is_space_at(cur.input, cur.pos))
            break;
        size_t next = cur.pos;
        core::next_code_point(cur.input, next);
        cur.pos = next;
    }
    return cur.input.substr(start, cur.pos - start);
}

// The root counts as level 1, so 128 nested elements pass and a 129th fails. Nothing is skipped
// before the element: the cursor must already stand on its "<".
core::Result<XmlElement> parse_xml(XmlCursor &cursor)
{
    return parse_element(cursor, 1);
}

bool is_group_jid(std::string_view jid, std::string_view domain)
{
    const size_t at = jid.find('@');
    if (at == std::string_view::npos)
        return false;
    std::string_view host = jid.substr(at + 1);
    if (const size_t second = host.find('@'); second != std::string_view::npos)
        host = host.substr(0, second);
    return host.size() == domain.size() + 11 && host.starts_with("conference.")
        && host.substr(11) == domain;
}

} // namespace velok::messenger
