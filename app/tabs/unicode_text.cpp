/*
 * Tests characters for Unicode properties and trims text by the same white-space table, which is
 * spelled out here, while the alphabetic test asks ICU.
 */
#include "tabs/unicode_text.h"

#include <unicode/uchar.h>

namespace velok::tabs {

bool is_white_space(char16_t c)
{
    switch (c) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
        return true;
    default:
        return c >= 0x2000 && c <= 0x200A;
    }
}

bool has_white_space(const QString &text)
{
    for (QChar c : text)
        if (is_white_space(c.unicode()))
            return true;
    return false;
}

QString trim_white_space(const QString &text)
{
    qsizetype begin = 0;
    qsizetype end = text.size();
    while (begin < end && is_white_space(text[begin].unicode()))
        ++begin;
    // This loop stops at `begin`, so text of nothing but white space gives an empty string: for
    // three spaces `begin` reaches 3 and `end` stays at 3.
    while (end > begin && is_white_space(text[end - 1].unicode()))
        --end;
    return text.mid(begin, end - begin);
}

bool is_alphabetic(char32_t c)
{
    return u_hasBinaryProperty(UChar32(c), UCHAR_ALPHABETIC);
}

} // namespace velok::tabs
