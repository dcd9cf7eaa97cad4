/*
 * Checks, repairs and measures UTF-8. One scanner classifies the sequence at a position and
 * reports how many bytes it covers, never zero, so the loops that step by that length end. The
 * prefix check, the lossy copy and the stream carry rest on it, while the two code point functions
 * only look for lead bytes and rely on well-formed text.
 */
#include "agent/utf8.h"

namespace velok::agent {

namespace {

enum class Seq { ok, cut, bad };

// Checks the sequence that starts at `pos`. `len` is its length when well-formed, the bytes
// present when the text ends inside it, and its maximal ill-formed subpart otherwise.
Seq scan_one(std::string_view s, size_t pos, size_t &len)
{
    const auto b = static_cast<unsigned char>(s[pos]);
    if (b < 0x80) {
        len = 1;
        return Seq::ok;
    }
    size_t need = 0;
    // Only the second byte has narrowed limits: they shut out overlong forms after E0 and F0,
    // surrogates after ED and values above U+10FFFF after F4.
    unsigned char lo = 0x80, hi = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) {
        need = 1;
    } else if (b == 0xE0) {
        need = 2;
        lo = 0xA0;
    } else if ((b >= 0xE1 && b <= 0xEC) || b == 0xEE || b == 0xEF) {
        need = 2;
    } else if (b == 0xED) {
        need = 2;
        hi = 0x9F;
    } else if (b == 0xF0) {
        need = 3;
        lo = 0x90;
    } else if (b >= 0xF1 && b <= 0xF3) {
        need = 3;
    } else if (b == 0xF4) {
        need = 3;
        hi = 0x8F;
    } else {
        len = 1;
        return Seq::bad;
    }
    for (size_t i = 1; i <= need; ++i) {
        if (pos + i >= s.size()) {
            len = i;
            return Seq::cut;
        }
        const auto t = static_cast<unsigned char>(s[pos + i]);
        if (t < (i == 1 ? lo : 0x80) || t > (i == 1 ? hi : 0xBF)) {
            // The offending byte is left out of `len` and scanned again as a start: E2 82 41 gives
            // 2, so one U+FFFD is written and the "A" survives.
            len = i;
            return Seq::bad;
        }
    }
    len = need + 1;
    return Seq::ok;
}

} // namespace

size_t valid_utf8_prefix(std::string_view bytes)
{
    size_t pos = 0, len = 0;
    while (pos < bytes.size() && scan_one(bytes, pos, len) == Seq::ok)
        pos += len;
    return pos;
}

std::string lossy_utf8(std::string_view bytes)
{
    std::string out;
    out.reserve(bytes.size());
    size_t pos = 0, len = 0;
    while (pos < bytes.size()) {
        const Seq seq = scan_one(bytes, pos, len);
        if (seq == Seq::ok)
            out.append(bytes.substr(pos, len));
        else
            out.append("\xEF\xBF\xBD");
        pos += len;
    }
    return out;
}

size_t count_code_points(std::string_view text)
{
    size_t n = 0;
    for (char c : text)
        n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    return n;
}

size_t code_points_prefix(std::string_view text, size_t n)
{
    size_t seen = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        // The cut falls on the first byte of code point n + 1, never inside one; for "aéb" and n =
        // 2 it returns 3.
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
            if (seen == n)
                return i;
            ++seen;
        }
    }
    return text.size();
}

std::string Utf8Carry::push(std::string_view piece)
{
    m_pending.append(piece);
    const size_t valid = valid_utf8_prefix(m_pending);
    if (valid == m_pending.size()) {
        std::string chunk;
        chunk.swap(m_pending);
        return chunk;
    }
    size_t len = 0;
    // At most three bytes wait: E2 82 yields an empty chunk, and a following AC completes the
    // character and releases all three.
    if (scan_one(m_pending, valid, len) == Seq::cut && valid + len == m_pending.size()) {
        std::string chunk = m_pending.substr(0, valid);
        m_pending.erase(0, valid);
        return chunk;
    }
    std::string chunk = lossy_utf8(m_pending);
    m_pending.clear();
    return chunk;
}

} // namespace velok::agent
