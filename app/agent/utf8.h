#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace velok::agent {

// The length of the longest prefix of `bytes` that is well-formed UTF-8.
size_t valid_utf8_prefix(std::string_view bytes);

// `bytes` as UTF-8 with each maximal ill-formed subpart replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// The number of code points of well-formed UTF-8 text.
size_t count_code_points(std::string_view text);
// The byte length of the first `n` code points of well-formed UTF-8 text (all of it when shorter).
size_t code_points_prefix(std::string_view text, size_t n);

// Turns network pieces into text chunks without splitting a character: an unfinished character
// at the end of a piece waits for the next one; any other ill-formed input is replaced.
class Utf8Carry
{
public:
    // The chunk for this piece; empty when the piece only began a character.
    std::string push(std::string_view piece);
    // Bytes of an unfinished character still waiting.
    const std::string &pending() const { return m_pending; }

private:
    std::string m_pending;
};

} // namespace velok::agent
