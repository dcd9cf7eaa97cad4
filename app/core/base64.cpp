/*
 * Decodes by shifting six bits per character into an accumulator and taking a byte out whenever
 * eight are waiting.
 */
#include "core/base64.h"

#include <cstdint>

namespace velok::core {

int base64_sextet(char c, bool url_safe)
{
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    if (c == (url_safe ? '-' : '+'))
        return 62;
    if (c == (url_safe ? '_' : '/'))
        return 63;
    return -1;
}

Result<std::string> decode_base64_unpadded(std::string_view text, bool url_safe, bool canonical)
{
    // A single character beyond the groups of four carries six bits, too few for a byte.
    if (text.size() % 4 == 1)
        return fail("Base64: bad length");
    std::string out;
    out.reserve(text.size() * 3 / 4);
    std::uint32_t acc = 0;
    int bits = 0;
    for (char c : text) {
        const int v = base64_sextet(c, url_safe);
        // "=" ends here too, so padded text is refused.
        if (v < 0)
            return fail("Base64: invalid character");
        acc = (acc << 6) | std::uint32_t(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += char((acc >> bits) & 0xFF);
        }
    }
    // "QQ" and "QR" both decode to "A", but "QR" leaves the bits 0001 behind; `canonical` refuses
    // it, so each result has one spelling.
    if (canonical && bits > 0 && (acc & ((1u << bits) - 1)) != 0)
        return fail("Base64: bad padding");
    return out;
}

} // namespace velok::core
