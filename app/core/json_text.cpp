#include "core/json_text.h"

#include <string>
#include <vector>

#include "core/text.h"
#include "core/utf8.h"

namespace velok::core {

namespace {

// The cleaned text and, for each of its bytes, where it stood in the text as given.
struct Cleaned
{
    std::string text;
    std::vector<std::size_t> origin;
    void add(char c, std::size_t from)
    {
        text += c;
        origin.push_back(from);
    }
};

// Copies a string literal that starts at `i` (the opening quote) and leaves `i` on its closing
// quote, or at the end when it is unterminated. A backslash takes the next character with it.
void copy_string(const Cleaned &in, size_t &i, Cleaned &out)
{
    out.add(in.text[i], in.origin[i]);
    ++i;
    while (i < in.text.size()) {
        const char c = in.text[i];
        out.add(c, in.origin[i]);
        if (c == '\\' && i + 1 < in.text.size()) {
            ++i;
            out.add(in.text[i], in.origin[i]);
        } else if (c == '"') {
            return;
        }
        ++i;
    }
}

Cleaned strip_comments(const Cleaned &in)
{
    Cleaned out;
    out.text.reserve(in.text.size());
    for (size_t i = 0; i < in.text.size(); ++i) {
        const char c = in.text[i];
        const char next = i + 1 < in.text.size() ? in.text[i + 1] : '\0';
        if (c == '"') {
            copy_string(in, i, out);
        } else if (c == '/' && next == '*') {
            const size_t end = in.text.find("*/", i + 2);
            i = end == std::string::npos ? in.text.size() : end + 1;
        } else if (c == '/' && next == '/') {
            const size_t end = in.text.find('\n', i + 2);
            i = end == std::string::npos ? in.text.size() : end - 1;
        } else {
            out.add(c, in.origin[i]);
        }
    }
    return out;
}

Cleaned strip_trailing_commas(const Cleaned &in)
{
    Cleaned out;
    out.text.reserve(in.text.size());
    const std::string_view text = in.text;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '"') {
            copy_string(in, i, out);
            continue;
        }
        if (c == ',') {
            size_t pos = i + 1;
            char32_t after = 0;
            while (pos < text.size()) {
                after = next_code_point(text, pos);
                if (!is_white_space(after))
                    break;
                after = 0;
            }
            if (after == '}' || after == ']')
                continue;
        }
        out.add(c, in.origin[i]);
    }
    return out;
}

// Line and column, in characters, of the byte at `offset` of the text.
std::pair<std::size_t, std::size_t> place_of(std::string_view text, std::size_t offset)
{
    std::size_t line = 1, column = 1;
    for (std::size_t i = 0; i < offset && i < text.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == '\n') {
            ++line;
            column = 1;
        } else if ((c & 0xC0) != 0x80) {
            ++column;
        }
    }
    return { line, column };
}

// The reader's reason without its own code and place ("[json.exception.parse_error.101] parse
// error at line 1, column 2: "), which count in the cleaned text.
std::string reason_of(const std::string &what)
{
    const std::size_t at = what.find(": ");
    if (what.starts_with("[json.exception.") && at != std::string::npos)
        return what.substr(at + 2);
    return what;
}

} // namespace

Result<json> parse_json_text(std::string_view text, JsonTextFault *fault)
{
    std::size_t skipped = 0;
    while (text.substr(skipped).starts_with("\xEF\xBB\xBF"))
        skipped += 3;
    Cleaned given;
    given.text.assign(text.substr(skipped));
    given.origin.resize(given.text.size());
    for (std::size_t i = 0; i < given.origin.size(); ++i)
        given.origin[i] = skipped + i;
    const Cleaned cleaned = strip_trailing_commas(strip_comments(given));
    try {
        return json::parse(cleaned.text);
    } catch (const json::exception &e) {
        // The reader counts the bytes it took, the one it stopped at included; past the end is
        // the end of the text as given.
        std::size_t offset = text.size();
        if (const auto *parse = dynamic_cast<const json::parse_error *>(&e);
            parse && parse->byte > 0 && parse->byte <= cleaned.origin.size())
            offset = cleaned.origin[parse->byte - 1];
        // Byte-order marks take no column.
        const auto [line, column] = place_of(text.substr(skipped), offset - skipped);
        JsonTextFault found { line, column, reason_of(e.what()) };
        std::string message = "line " + std::to_string(line) + ", column " + std::to_string(column)
            + ": " + found.reason;
        if (fault)
            *fault = std::move(found);
        return fail(std::move(message));
    }
}

} // namespace velok::core
