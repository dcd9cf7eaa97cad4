/*
 * Turns raw file bytes into UTF-8, choosing the encoding from the bytes alone. A byte-order mark
 * decides first, then a zero byte rejects the input as binary, then UTF-8 is tried, and
 * Windows-1251 takes what is left. That order matters: UTF-16 text is often full of zero bytes,
 * and Windows-1251 accepts every byte sequence, so it can only come last.
 */
#include "agent/text_decode.h"

#include <array>
#include <cstdint>

#include "core/text.h"
#include "core/utf8.h"

namespace velok::agent {

namespace {

// Entry n is the character of byte 0x80 + n; with all 128 entries filled, the decoder's lookup
// needs no failure path.
constexpr std::array<char16_t, 128> k_windows_1251_high = {
    0x0402,
    0x0403,
    0x201A,
    0x0453,
    0x201E,
    0x2026,
    0x2020,
    0x2021,
    0x20AC,
    0x2030,
    0x0409,
    0x2039,
    0x040A,
    0x040C,
    0x040B,
    0x040F,
    0x0452,
    0x2018,
    0x2019,
    0x201C,
    0x201D,
    0x2022,
    0x2013,
    0x2014,
    0x0098,
    0x2122,
    0x0459,
    0x203A,
    0x045A,
    0x045C,
    0x045B,
    0x045F,
    0x00A0,
    0x040E,
    0x045E,
    0x0408,
    0x00A4,
    0x0490,
    0x00A6,
    0x00A7,
    0x0401,
    0x00A9,
    0x0404,
    0x00AB,
    0x00AC,
    0x00AD,
    0x00AE,
    0x0407,
    0x00B0,
    0x00B1,
    0x0406,
    0x0456,
    0x0491,
    0x00B5,
    0x00B6,
    0x00B7,
    0x0451,
    0x2116,
    0x0454,
    0x00BB,
    0x0458,
    0x0405,
    0x0455,
    0x0457,
    0x0410,
    0x0411,
    0x0412,
    0x0413,
    0x0414,
    0x0415,
    0x0416,
    0x0417,
    0x0418,
    0x0419,
    0x041A,
    0x041B,
    0x041C,
    0x041D,
    0x041E,
    0x041F,
    0x0420,
    0x0421,
    0x0422,
    0x0423,
    0x0424,
    0x0425,
    0x0426,
    0x0427,
    0x0428,
    0x0429,
    0x042A,
    0x042B,
    0x042C,
    0x042D,
    0x042E,
    0x042F,
    0x0430,
    0x0431,
    0x0432,
    0x0433,
    0x0434,
    0x0435,
    0x0436,
    0x0437,
    0x0438,
    0x0439,
    0x043A,
    0x043B,
    0x043C,
    0x043D,
    0x043E,
    0x043F,
    0x0440,
    0x0441,
    0x0442,
    0x0443,
    0x0444,
    0x0445,
    0x0446,
    0x0447,
    0x0448,
    0x0449,
    0x044A,
    0x044B,
    0x044C,
    0x044D,
    0x044E,
    0x044F,
};

constexpr size_t k_binary_window = 8192;

} // namespace

std::string decode_utf16(std::string_view bytes, bool big_endian)
{
    std::string out;
    out.reserve(bytes.size());
    // Reads the two bytes at `i`, so each use first checks that i + 1 is in range.
    auto unit = [&](size_t i) {
        const auto a = static_cast<unsigned char>(bytes[i]);
        const auto b = static_cast<unsigned char>(bytes[i + 1]);
        return char16_t(big_endian ? (a << 8) | b : (b << 8) | a);
    };
    size_t i = 0;
    while (i + 1 < bytes.size()) {
        const char16_t u = unit(i);
        i += 2;
        if (u < 0xD800 || u > 0xDFFF) {
            core::append_utf8(out, u);
        } else if (u <= 0xDBFF && i + 1 < bytes.size() && unit(i) >= 0xDC00 && unit(i) <= 0xDFFF) {
            // The low half is consumed only here, once it is known to complete a pair; after a
            // lone high surrogate the next unit is decoded on its own. D83D DE00 gives 0x10000 +
            // 0xF400 + 0x200 = 0x1F600.
            const char16_t low = unit(i);
            i += 2;
            core::append_utf8(
                out, 0x10000 + ((char32_t(u) - 0xD800) << 10) + (char32_t(low) - 0xDC00));
        } else {
            core::append_utf8(out, 0xFFFD);
        }
    }
    if (i < bytes.size())
        core::append_utf8(out, 0xFFFD);
    return out;
}

std::string decode_windows_1251(std::string_view bytes)
{
    std::string out;
    out.reserve(bytes.size() * 2);
    for (char c : bytes) {
        const auto b = static_cast<unsigned char>(c);
        if (b < 0x80)
            out.push_back(c);
        else
            core::append_utf8(out, k_windows_1251_high[b - 0x80]);
    }
    return out;
}

std::optional<std::string> decode_plain_text(std::string_view bytes)
{
    if (bytes.size() >= 3 && bytes.substr(0, 3) == "\xEF\xBB\xBF")
        return core::lossy_utf8(bytes.substr(3));
    if (bytes.size() >= 2 && bytes.substr(0, 2) == "\xFF\xFE")
        return decode_utf16(bytes.substr(2), false);
    if (bytes.size() >= 2 && bytes.substr(0, 2) == "\xFE\xFF")
        return decode_utf16(bytes.substr(2), true);
    // substr clamps to the input, so short files are searched whole; a zero byte past the window
    // does not count.
    if (bytes.substr(0, k_binary_window).find('\0') != std::string_view::npos)
        return std::nullopt;
    const size_t valid = core::valid_utf8_prefix(bytes);
    // Empty input ends here as an empty string, not as nothing.
    if (valid == bytes.size())
        return std::string(bytes);
    // Damage only in a sequence cut off at the very end.
    if (valid + 4 >= bytes.size())
        return core::lossy_utf8(bytes);
    // With 100 bytes and the first damage at offset 40, 44 is below 100 and the text is taken as
    // Windows-1251; at offset 97 the sum is 101 and it stays UTF-8.
    return decode_windows_1251(bytes);
}

} // namespace velok::agent
