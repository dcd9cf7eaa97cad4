#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace velok::core {

// White space as Unicode defines it (the White_Space property).
bool is_white_space(char32_t c);

// Reads one code point of UTF-8 at `pos` and moves past it; an ill-formed byte reads as U+FFFD
// and counts one byte.
char32_t next_code_point(std::string_view text, size_t &pos);

// The value of a hexadecimal digit, either case; -1 for any other character.
int hex_digit_value(char c);

// The number of code points `next_code_point` reads in `text`.
size_t count_code_points(std::string_view text);

// Appends the UTF-8 form of a scalar value.
void append_utf8(std::string &out, char32_t c);

// The character an XML reference stands for, given the text between "&" and ";": the five
// predefined names, or "#" and decimal digits, or "#x" and hexadecimal digits (one leading "+"
// tolerated); nothing for any other name or a value that is not a scalar value.
std::optional<char32_t> xml_reference(std::string_view name);

// `text` without Unicode white space at either end.
std::string_view trim_white_space(std::string_view text);

} // namespace velok::core
