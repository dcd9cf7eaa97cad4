#pragma once

#include <string_view>

namespace velok::core {

// White space as Unicode defines it (the White_Space property).
bool is_white_space(char32_t c);

// Reads one code point of UTF-8 at `pos` and moves past it; an ill-formed byte reads as U+FFFD
// and counts one byte.
char32_t next_code_point(std::string_view text, size_t &pos);

// The value of a hexadecimal digit, either case; -1 for any other character.
int hex_digit_value(char c);

// `text` without Unicode white space at either end.
std::string_view trim_white_space(std::string_view text);

} // namespace velok::core
