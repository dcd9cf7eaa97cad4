#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velok::messenger {

// One or more ASCII digits, after at most one "+", that fit into 64 bits.
std::optional<uint64_t> parse_unsigned(std::string_view text);
// Every occurrence of `from` replaced, left to right, none of them rescanned.
std::string replace_all(std::string text, std::string_view from, std::string_view to);
// `a` with each byte exclusive-or the byte of `b` at the same place.
std::string xor_bytes(std::string a, std::string_view b);

} // namespace velok::messenger
