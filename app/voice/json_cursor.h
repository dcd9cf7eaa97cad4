#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/result.h"

namespace velok::voice {

// A JSON token.
struct JsonNumber
{
    std::string_view text;
    bool integer = true; // no fraction and no exponent
};

// A forward reader over one JSON text that knows its line and column, for readers that check
// types and keys themselves and must say where they stopped.
class JsonCursor
{
public:
    explicit JsonCursor(std::string_view text)
        : m_text(text)
    { }

    void skip_white_space();
    bool at_end() const { return m_pos >= m_text.size(); }
    // The next byte after white space, or 0 at the end.
    char peek();
    bool consume(char c);

    core::Result<std::string> read_string();
    core::Result<JsonNumber> read_number();
    // Reads `true`, `false` or `null`.
    core::Result<std::string_view> read_literal();
    // Reads past one whole value of any kind, nested at most `max_depth` lists and objects deep.
    core::Result<void> skip_value(size_t max_depth = SIZE_MAX);
    // Checks the whole text is one well-formed value with only white space around it.
    core::Result<void> check_single_value(size_t max_depth = SIZE_MAX);

    // `what` followed by the position, as every failure of this reader ends.
    core::Error fail(const std::string &what) const;
    std::string position() const;

private:
    // A quoted key and its colon.
    core::Result<void> read_key();

    std::string_view m_text;
    size_t m_pos = 0;
};

} // namespace velok::voice
