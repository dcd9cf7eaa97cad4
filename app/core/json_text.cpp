#include "core/json_text.h"

#include <string>

#include "core/text.h"

namespace velok::core {

namespace {

// Copies a string literal that starts at `i` (the opening quote) and leaves `i` on its closing
// quote, or at the end when it is unterminated. A backslash takes the next character with it.
void copy_string(std::string_view in, size_t &i, std::string &out)
{
    out += in[i++];
    while (i < in.size()) {
        const char c = in[i];
        out += c;
        if (c == '\\' && i + 1 < in.size()) {
            out += in[++i];
        } else if (c == '"') {
            return;
        }
        ++i;
    }
}

std::string strip_comments(std::string_view in)
{
    std::string out;
    out.reserve(in.size());
    for (size_t i = 0; i < in.size(); ++i) {
        const char c = in[i];
        const char next = i + 1 < in.size() ? in[i + 1] : '\0';
        if (c == '"') {
            copy_string(in, i, out);
        } else if (c == '/' && next == '*') {
            const size_t end = in.find("*/", i + 2);
            i = end == std::string_view::npos ? in.size() : end + 1;
        } else if (c == '/' && next == '/') {
            const size_t end = in.find('\n', i + 2);
            i = end == std::string_view::npos ? in.size() : end - 1;
        } else {
            out += c;
        }
    }
    return out;
}

std::string strip_trailing_commas(std::string_view in)
{
    std::string out;
    out.reserve(in.size());
    for (size_t i = 0; i < in.size(); ++i) {
        const char c = in[i];
        if (c == '"') {
            copy_string(in, i, out);
            continue;
        }
        if (c == ',') {
            size_t pos = i + 1;
            char32_t after = 0;
            while (pos < in.size()) {
                after = next_code_point(in, pos);
                if (!is_white_space(after))
                    break;
                after = 0;
            }
            if (after == '}' || after == ']')
                continue;
        }
        out += c;
    }
    return out;
}

} // namespace

Result<json> parse_json_text(std::string_view text)
{
    while (text.starts_with("\xEF\xBB\xBF"))
        text.remove_prefix(3);
    const std::string cleaned = strip_trailing_commas(strip_comments(text));
    try {
        return json::parse(cleaned);
    } catch (const json::exception &e) {
        return fail(e.what());
    }
}

} // namespace velok::core
