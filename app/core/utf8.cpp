/*
 * Decodes, checks, repairs and writes UTF-8, with utf8_sequence as the shared judge of what is
 * well-formed. The readers step by the length it returns, which is at least one, so their loops
 * end on malformed text too. Utf8Carry joins whole_characters and lossy_utf8 to handle text that
 * arrives in pieces; its held bytes are the only state kept between calls.
 */
#include "core/utf8.h"

namespace velok::core {

// `pos` must be below s.size(), since the first byte is read without a check.
Utf8Sequence utf8_sequence(std::string_view s, size_t pos)
{
    const auto b = static_cast<unsigned char>(s[pos]);
    if (b < 0x80)
        return { Utf8Step::ok, 1, b };
    // The second byte's range excludes overlong forms (E0, F0), surrogates (ED) and values past
    // U+10FFFF (F4); C0, C1 and F5..FF never begin a sequence.
    size_t need = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    char32_t value = 0;
    if (b >= 0xC2 && b <= 0xDF) {
        need = 1;
        value = b & 0x1F;
    } else if (b >= 0xE0 && b <= 0xEF) {
        need = 2;
        lo = b == 0xE0 ? 0xA0 : 0x80;
        hi = b == 0xED ? 0x9F : 0xBF;
        value = b & 0x0F;
    } else if (b >= 0xF0 && b <= 0xF4) {
        need = 3;
        lo = b == 0xF0 ? 0x90 : 0x80;
        hi = b == 0xF4 ? 0x8F : 0xBF;
        value = b & 0x07;
    } else {
        return { Utf8Step::bad, 1, 0xFFFD };
    }
    for (size_t i = 1; i <= need; ++i) {
        // Running out of bytes is tested first: E2 82 at the end is cut with length 2, while E2 41
        // is bad with length 1, so 41 is read afresh as its own character.
        if (pos + i >= s.size())
            return { Utf8Step::cut, i, 0xFFFD };
        const auto t = static_cast<unsigned char>(s[pos + i]);
        if (t < (i == 1 ? lo : 0x80) || t > (i == 1 ? hi : 0xBF))
            return { Utf8Step::bad, i, 0xFFFD };
        // For E2 82 AC the value goes 0x2, 0x82, 0x20AC.
        value = (value << 6) | (t & 0x3F);
    }
    return { Utf8Step::ok, need + 1, value };
}

char32_t next_code_point(std::string_view text, size_t &pos)
{
    const Utf8Sequence seq = utf8_sequence(text, pos);
    pos += seq.length;
    return seq.value;
}

size_t count_code_points(std::string_view text)
{
    size_t n = 0;
    for (size_t pos = 0; pos < text.size(); ++n)
        next_code_point(text, pos);
    return n;
}

size_t code_points_prefix(std::string_view text, size_t n)
{
    size_t pos = 0;
    for (size_t i = 0; i < n && pos < text.size(); ++i)
        next_code_point(text, pos);
    return pos;
}

size_t valid_utf8_prefix(std::string_view bytes)
{
    size_t pos = 0;
    while (pos < bytes.size()) {
        const Utf8Sequence seq = utf8_sequence(bytes, pos);
        // A cut sequence stops the scan as well, so is_utf8 rejects text that ends inside a
        // character.
        if (seq.step != Utf8Step::ok)
            break;
        pos += seq.length;
    }
    return pos;
}

bool is_utf8(std::string_view bytes)
{
    return valid_utf8_prefix(bytes) == bytes.size();
}

size_t whole_characters(std::string_view bytes)
{
    const size_t n = bytes.size();
    // An unfinished sequence holds at most three bytes, so its lead byte cannot lie further back.
    // For 61 E2 82 the lead is found at back = 2 and the result is 1.
    for (size_t back = 1; back <= 3 && back <= n; ++back) {
        if ((static_cast<unsigned char>(bytes[n - back]) & 0xC0) == 0x80)
            continue; // a continuation byte: look further back
        return utf8_sequence(bytes, n - back).step == Utf8Step::cut ? n - back : n;
    }
    return n;
}

std::string lossy_utf8(std::string_view bytes)
{
    std::string out;
    out.reserve(bytes.size());
    size_t pos = 0;
    while (pos < bytes.size()) {
        const Utf8Sequence seq = utf8_sequence(bytes, pos);
        // A cut end is replaced too, so a caller that expects more bytes must trim it first.
        if (seq.step == Utf8Step::ok)
            out.append(bytes.substr(pos, seq.length));
        else
            out.append("\xEF\xBF\xBD");
        pos += seq.length;
    }
    return out;
}

// `c` is not checked: surrogates and values past U+10FFFF must be kept out by the caller.
void append_utf8(std::string &out, char32_t c)
{
    if (c < 0x80) {
        out.push_back(char(c));
    } else if (c < 0x800) {
        out.push_back(char(0xC0 | (c >> 6)));
        out.push_back(char(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(char(0xE0 | (c >> 12)));
        out.push_back(char(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(char(0x80 | (c & 0x3F)));
    } else {
        out.push_back(char(0xF0 | (c >> 18)));
        out.push_back(char(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(char(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(char(0x80 | (c & 0x3F)));
    }
}

std::string Utf8Carry::push(std::string_view piece)
{
    // Joined before the split, so held bytes meet their continuation: E2 82 gives an empty chunk,
    // then AC completes U+20AC.
    m_pending.append(piece);
    const size_t whole = whole_characters(m_pending);
    std::string chunk = lossy_utf8(std::string_view(m_pending).substr(0, whole));
    m_pending.erase(0, whole);
    return chunk;
}

} // namespace velok::core
