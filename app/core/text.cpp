/*
 * Classifies white space and hexadecimal digits, trims text and decodes XML references, all
 * independent of the locale. Trimming walks UTF-8 text by whole code points, and the reference
 * decoder reads its hexadecimal digits through hex_digit_value.
 */
#include "core/text.h"

#include <cstdint>

#include "core/utf8.h"

namespace velok::core {

bool is_white_space(char32_t c)
{
    if ((c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680)
        return true;
    if (c >= 0x2000 && c <= 0x200A)
        return true;
    return c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string_view trim_white_space(std::string_view text)
{
    size_t begin = 0;
    // The call advances next, so begin moves only past characters known to be white. Blank text
    // leaves begin at the end and yields an empty view.
    while (begin < text.size()) {
        size_t next = begin;
        if (!is_white_space(next_code_point(text, next)))
            break;
        begin = next;
    }
    // Scan forward once so multi-byte spaces at the end are recognised by their lead byte.
    size_t end = begin, pos = begin;
    while (pos < text.size()) {
        const bool space = is_white_space(next_code_point(text, pos));
        if (!space)
            end = pos;
    }
    return text.substr(begin, end - begin);
}

int hex_digit_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

std::optional<char32_t> xml_reference(std::string_view name)
{
    if (name == "lt")
        return U'<';
    if (name == "gt")
        return U'>';
    if (name == "amp")
        return U'&';
    if (name == "quot")
        return U'"';
    if (name == "apos")
        return U'\'';
    if (name.size() < 2 || name[0] != '#')
        return std::nullopt;
    // Only a lower-case 'x' marks hexadecimal; in "#X41" the 'X' is read as a decimal digit and
    // refused.
    const bool hex = name[1] == 'x';
    std::string_view digits = name.substr(hex ? 2 : 1);
    if (!digits.empty() && digits[0] == '+')
        digits.remove_prefix(1);
    if (digits.empty())
        return std::nullopt;
    std::uint32_t value = 0;
    for (char c : digits) {
        const int d = hex ? hex_digit_value(c) : (c >= '0' && c <= '9' ? c - '0' : -1);
        if (d < 0)
            return std::nullopt;
        value = value * (hex ? 16 : 10) + std::uint32_t(d);
        // Tested after each digit, so value cannot overflow 32 bits however many digits follow.
        if (value > 0x10FFFF)
            return std::nullopt;
    }
    // Surrogates are no characters on their own.
    if (value >= 0xD800 && value <= 0xDFFF)
        return std::nullopt;
    return char32_t(value);
}

} // namespace velok::core
