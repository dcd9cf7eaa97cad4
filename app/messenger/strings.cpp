/*
 * Small byte-wise string helpers: strict decimal parsing, substitution that resumes behind each
 * inserted text, and an exclusive-or that leaves the bytes of the first string beyond the second
 * unchanged.
 */
#include "messenger/strings.h"

namespace velok::messenger {

std::optional<uint64_t> parse_unsigned(std::string_view s)
{
    if (!s.empty() && s[0] == '+')
        s.remove_prefix(1);
    if (s.empty())
        return std::nullopt;
    uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9')
            return std::nullopt;
        const uint64_t d = uint64_t(c - '0');
        // Checked before multiplying, as unsigned overflow would wrap: after 1844674407370955161 a
        // 5 still fits (UINT64_MAX), a 6 is refused.
        if (v > (UINT64_MAX - d) / 10)
            return std::nullopt;
        v = v * 10 + d;
    }
    return v;
}

std::string replace_all(std::string s, std::string_view from, std::string_view to)
{
    size_t pos = 0;
    while ((pos = s.find(from, pos)) != std::string::npos) {
        s.replace(pos, from.size(), to);
        pos += to.size();
    }
    return s;
}

std::string xor_bytes(std::string a, std::string_view b)
{
    for (size_t i = 0; i < a.size() && i < b.size(); ++i)
        a[i] = char(a[i] ^ b[i]);
    return a;
}

} // namespace velok::messenger
