#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace velok::core {

// White space as Unicode defines it (the White_Space property).
bool is_white_space(char32_t c);

// The value of a hexadecimal digit, either case; -1 for any other character.
int hex_digit_value(char c);

// The character an XML reference stands for, given the text between "&" and ";": the five
// predefined names, or "#" and decimal digits, or "#x" and hexadecimal digits (one leading "+"
// tolerated); nothing for any other name or a value that is not a scalar value.
std::optional<char32_t> xml_reference(std::string_view name);

// `text` without Unicode white space at either end.
std::string_view trim_white_space(std::string_view text);

} // namespace velok::core
