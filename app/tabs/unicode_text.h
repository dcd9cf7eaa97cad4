#pragma once

#include <QString>

namespace velok::tabs {

// Unicode White_Space (all of it lies in the BMP, so one UTF-16 unit is one character).
bool is_white_space(char16_t c);
bool has_white_space(const QString &text);
QString trim_white_space(const QString &text);

// Unicode Alphabetic property of a code point.
bool is_alphabetic(char32_t c);

} // namespace velok::tabs
