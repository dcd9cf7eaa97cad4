/*
 * Reads JSON by moving one position forward over a text it does not own. The token readers skip
 * leading white space and leave the position just past what they accepted. A failure does not
 * rewind: the position stays where reading stopped, and fail() turns it into a line and column.
 * skip_value combines the token readers to pass whole values, and check_single_value uses it to
 * vet a complete text.
 */
#include "voice/json_cursor.h"

#include "core/text.h"
#include "core/utf8.h"

namespace velok::voice {

namespace {

// JSON allows just these four; isspace would also let form feeds and vertical tabs through.
bool is_json_space(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

bool is_ascii_digit(char c)
{
    return c >= '0' && c <= '9';
}

} // namespace

void JsonCursor::skip_white_space()
{
    while (m_pos < m_text.size() && is_json_space(m_text[m_pos]))
        ++m_pos;
}

// A zero byte in the text also gives 0, so callers that must tell it from the end ask at_end() as
// well. The white space stays skipped.
char JsonCursor::peek()
{
    skip_white_space();
    return at_end() ? '\0' : m_text[m_pos];
}

// On a mismatch the character is left in place, so callers can try one alternative after another.
bool JsonCursor::consume(char c)
{
    if (peek() != c)
        return false;
    ++m_pos;
    return true;
}

std::string JsonCursor::position() const
{
    size_t line = 1;
    size_t column = 1;
    const size_t end = std::min(m_pos, m_text.size());
    for (size_t i = 0; i < end; ++i) {
        if (m_text[i] == '\n') {
            ++line;
            column = 1;
        } else {
            ++column;
        }
    }
    return "at line " + std::to_string(line) + ", column " + std::to_string(column);
}

core::Error JsonCursor::fail(const std::string &what) const
{
    return core::fail(what + " " + position());
}

// Returns the text with its escapes decoded. Past the opening quote the bytes are read directly,
// since peek() and consume() would swallow spaces that belong to the string.
core::Result<std::string> JsonCursor::read_string()
{
    if (!consume('"'))
        return fail(at_end() ? "unexpected end of input, expected a string" : "expected a string");
    std::string out;
    while (true) {
        if (at_end())
            return fail("unexpected end of input inside a string");
        const char c = m_text[m_pos];
        if (c == '"') {
            ++m_pos;
            return out;
        }
        // Without the cast, bytes from 0x80 up would be negative where char is signed and would be
        // taken for control characters. A raw line break is refused here too; it has to be written
        // as \n.
        if (static_cast<unsigned char>(c) < 0x20)
            return fail("control character inside a string");
        if (c != '\\') {
            if (static_cast<unsigned char>(c) < 0x80) {
                out += c;
                ++m_pos;
                continue;
            }
            // A multi-byte character is checked and copied as a whole, so a sequence that fails
            // the check never reaches the result.
            const core::Utf8Sequence seq = core::utf8_sequence(m_text, m_pos);
            if (seq.step != core::Utf8Step::ok)
                return fail("invalid UTF-8 inside a string");
            out.append(m_text.substr(m_pos, seq.length));
            m_pos += seq.length;
            continue;
        }
        ++m_pos;
        if (at_end())
            return fail("unexpected end of input inside a string");
        const char e = m_text[m_pos++];
        switch (e) {
        case '"':
        case '\\':
        case '/':
            out += e;
            break;
        case 'b':
            out += '\b';
            break;
        case 'f':
            out += '\f';
            break;
        case 'n':
            out += '\n';
            break;
        case 'r':
            out += '\r';
            break;
        case 't':
            out += '\t';
            break;
        case 'u': {
            // Moves the position only after four valid digits, so a failure is reported at the
            // first digit of the escape.
            auto read_hex4 = [&](char32_t &value) {
                if (m_pos + 4 > m_text.size())
                    return false;
                value = 0;
                for (int i = 0; i < 4; ++i) {
                    const int h = core::hex_digit_value(m_text[m_pos + i]);
                    if (h < 0)
                        return false;
                    value = value * 16 + static_cast<char32_t>(h);
                }
                m_pos += 4;
                return true;
            };
            char32_t unit = 0;
            if (!read_hex4(unit))
                return fail("invalid \\u escape");
            // A trailing half is valid only after a leading one, and the branch below consumes it
            // there; met here, it has no partner.
            if (unit >= 0xDC00 && unit <= 0xDFFF)
                return fail("lone trailing surrogate in a \\u escape");
            if (unit >= 0xD800 && unit <= 0xDBFF) {
                char32_t low = 0;
                if (m_pos + 2 > m_text.size() || m_text[m_pos] != '\\' || m_text[m_pos + 1] != 'u')
                    return fail("lone leading surrogate in a \\u escape");
                m_pos += 2;
                if (!read_hex4(low) || low < 0xDC00 || low > 0xDFFF)
                    return fail("lone leading surrogate in a \\u escape");
                unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
            }
            core::append_utf8(out, unit);
            break;
        }
        default:
            return fail("invalid escape in a string");
        }
    }
}

// Checks the grammar without converting, so the size of the number is not limited here. The
// result's text is a view into the cursor's text and must not outlive it.
core::Result<JsonNumber> JsonCursor::read_number()
{
    skip_white_space();
    const size_t start = m_pos;
    JsonNumber number;
    if (m_pos < m_text.size() && m_text[m_pos] == '-')
        ++m_pos;
    if (m_pos >= m_text.size() || !is_ascii_digit(m_text[m_pos]))
        return fail("invalid number");
    // A leading zero stands alone: "012" yields "0" and leaves "12" for the caller, where
    // check_single_value then reports trailing characters.
    if (m_text[m_pos] == '0') {
        ++m_pos;
    } else {
        while (m_pos < m_text.size() && is_ascii_digit(m_text[m_pos]))
            ++m_pos;
    }
    if (m_pos < m_text.size() && m_text[m_pos] == '.') {
        number.integer = false;
        ++m_pos;
        // At least one digit must follow the point, so "1." fails; the exponent below has the same
        // rule.
        if (m_pos >= m_text.size() || !is_ascii_digit(m_text[m_pos]))
            return fail("invalid number");
        while (m_pos < m_text.size() && is_ascii_digit(m_text[m_pos]))
            ++m_pos;
    }
    if (m_pos < m_text.size() && (m_text[m_pos] == 'e' || m_text[m_pos] == 'E')) {
        number.integer = false;
        ++m_pos;
        if (m_pos < m_text.size() && (m_text[m_pos] == '+' || m_text[m_pos] == '-'))
            ++m_pos;
        if (m_pos >= m_text.size() || !is_ascii_digit(m_text[m_pos]))
            return fail("invalid number");
        while (m_pos < m_text.size() && is_ascii_digit(m_text[m_pos]))
            ++m_pos;
    }
    number.text = m_text.substr(start, m_pos - start);
    return number;
}

core::Result<std::string_view> JsonCursor::read_literal()
{
    skip_white_space();
    for (std::string_view word : { "true", "false", "null" }) {
        // The position never passes the end of the text, which substr needs in order not to throw.
        // Only the prefix is compared: "nullx" reads as null and leaves the x to whatever is read
        // next.
        if (m_text.substr(m_pos, word.size()) == word) {
            m_pos += word.size();
            return word;
        }
    }
    return fail(at_end() ? "unexpected end of input, expected a value" : "expected a value");
}

core::Result<void> JsonCursor::skip_value(size_t max_depth)
{
    // Kept iterative: the containers still open are a list of brackets, not a stack of calls,
    // so a value nested however deep is read past without exhausting the stack.
    std::string open;
    // Each round starts where a value must begin. Opening a non-empty container goes round again
    // for its first member; anything else falls through to the loop that closes containers.
    while (true) {
        const char c = peek();
        if (c == '[' || c == '{') {
            // Tested before the bracket is added: a limit of 0 admits no container at all, and
            // with 2, [[1]] passes while [[[1]]] fails at its third bracket.
            if (open.size() >= max_depth)
                return fail("nesting too deep");
            ++m_pos;
            open += c;
            // An empty container is complete at once. It is closed here because a closing bracket
            // is not accepted where a value must begin, which is also why [1,] fails.
            if (consume(c == '[' ? ']' : '}')) {
                open.pop_back();
            } else if (c == '{') {
                // The key and colon are consumed here, so that the next round starts at the
                // member's value.
                if (auto key = read_key(); !key)
                    return key;
                continue;
            } else {
                continue;
            }
        } else if (c == '"') {
            auto s = read_string();
            if (!s)
                return core::fail(s.error());
        } else if (c == '-' || is_ascii_digit(c)) {
            auto n = read_number();
            if (!n)
                return core::fail(n.error());
        } else {
            // The end of the text arrives here as well, since peek() then returns 0; read_literal
            // words that failure.
            auto literal = read_literal();
            if (!literal)
                return core::fail(literal.error());
        }
        // A value is complete: close every container it completes, or go on to the next member.
        while (true) {
            // For {"a":[1]}, the 1 completes a value, ] removes the list, } removes the object,
            // and the empty stack ends the call.
            if (open.empty())
                return {};
            const bool in_list = open.back() == '[';
            if (consume(',')) {
                if (!in_list) {
                    if (auto key = read_key(); !key)
                        return key;
                }
                break;
            }
            if (consume(in_list ? ']' : '}')) {
                open.pop_back();
                continue;
            }
            if (in_list)
                return fail(
                    at_end() ? "unexpected end of input in a list" : "expected , or ] in a list");
            return fail(
                at_end() ? "unexpected end of input in an object" : "expected , or } in an object");
        }
    }
}

// The key is checked as a string and then dropped, so duplicate keys pass unnoticed.
core::Result<void> JsonCursor::read_key()
{
    if (peek() != '"')
        return fail(at_end() ? "unexpected end of input in an object"
                             : "expected a quoted key in an object");
    auto key = read_string();
    if (!key)
        return core::fail(key.error());
    if (!consume(':'))
        return fail(at_end() ? "unexpected end of input in an object" : "expected : after a key");
    return {};
}

core::Result<void> JsonCursor::check_single_value(size_t max_depth)
{
    // Empty or blank text fails here; at_end() keeps a real zero byte from being reported as the
    // end of input.
    if (peek() == '\0' && at_end())
        return fail("unexpected end of input, expected a value");
    auto value = skip_value(max_depth);
    if (!value)
        return value;
    // skip_value stops right after the value, so white space must be passed before the end is
    // tested; "1 2" fails at the 2.
    skip_white_space();
    if (!at_end())
        return fail("trailing characters after the value");
    return {};
}

} // namespace velok::voice
