#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace velok::core {

// What stands at one position of UTF-8 text: a well-formed sequence, the start of one that the
// text ends inside, or an ill-formed one (overlong forms, surrogates and values past U+10FFFF
// included).
enum class Utf8Step { ok, cut, bad };
struct Utf8Sequence
{
    Utf8Step step;
    // The sequence's length when well-formed, the bytes present when cut, and the maximal
    // ill-formed subpart (at least one byte) when bad.
    size_t length;
    char32_t value; // U+FFFD unless well-formed
};
Utf8Sequence utf8_sequence(std::string_view text, size_t pos);

// Reads one code point at `pos` and moves past it; each maximal ill-formed subpart reads as
// U+FFFD.
char32_t next_code_point(std::string_view text, size_t &pos);
// The number of code points `next_code_point` reads in `text`.
size_t count_code_points(std::string_view text);
// The byte length of the first `n` code points (all of `text` when it has fewer).
size_t code_points_prefix(std::string_view text, size_t n);

// The length of the longest prefix of `bytes` that is well-formed UTF-8.
size_t valid_utf8_prefix(std::string_view bytes);
bool is_utf8(std::string_view bytes);
// The length of `bytes` without an unfinished character at its end.
size_t whole_characters(std::string_view bytes);
// `bytes` as UTF-8 with each maximal ill-formed subpart replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// Appends the UTF-8 form of a scalar value.
void append_utf8(std::string &out, char32_t c);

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

} // namespace velok::core
