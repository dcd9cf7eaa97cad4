#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace velok::agent {

// UTF-16 as UTF-8; an odd last byte and each unpaired surrogate become U+FFFD.
std::string decode_utf16(std::string_view bytes, bool big_endian);

// Windows-1251 as the web's encoding standard defines it: every byte has a character.
std::string decode_windows_1251(std::string_view bytes);

// A plain-text file's text: after a byte-order mark in that encoding; else UTF-8 when valid or
// cut off within its last 4 bytes; else Windows-1251. Nothing for a binary file (a zero byte in
// the first 8192 bytes without a mark).
std::optional<std::string> decode_plain_text(std::string_view bytes);

} // namespace velok::agent
