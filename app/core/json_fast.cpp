/*
 * Parses JSON in one forward pass by recursive descent, and hands the whole text to nlohmann's
 * parser when any step of that pass refuses. The steps share one cursor: a step that succeeds
 * leaves it just past what it read. A refusal travels up through every caller, the half-built
 * value is dropped and the library starts again at the first byte. So a step may refuse whatever
 * it cannot settle without changing the result, but it must not accept text that the library would
 * reject or read differently.
 */
#include "core/json_fast.h"

#include <array>
#include <cstdint>
#include <string>

#include "core/text.h"
#include "core/utf8.h"

namespace velok::core {

namespace {

// Deeper values are left to the library's parser, which keeps its own stack.
constexpr int k_max_depth = 64;

// The bytes that end a run of plain string characters: the quote, the backslash and the
// control characters (which a string may not hold unescaped).
constexpr std::array<bool, 256> k_ends_run = [] {
    // Everything starts as false, so bytes from 0x80 up stay inside a run and are checked as UTF-8
    // once the run has ended.
    std::array<bool, 256> t {};
    for (int c = 0; c < 0x20; ++c)
        t[std::size_t(c)] = true;
    t['"'] = true;
    t['\\'] = true;
    return t;
}();

bool is_digit(char c)
{
    return c >= '0' && c <= '9';
}

// Serves for one text: the cursor only moves forward and is not put back on a refusal, so a reader
// that returned false cannot be used again.
class Reader
{
public:
    explicit Reader(std::string_view text)
        : m_p(text.data())
        , m_end(text.data() + text.size())
    { }

    // True only when one value and the white space around it use up the text: "1 2" stops at the 2
    // and is refused.
    bool document(json &out)
    {
        skip_space();
        if (!value(out, 0))
            return false;
        skip_space();
        return m_p == m_end;
    }

private:
    bool at(char c) const { return m_p < m_end && *m_p == c; }

    void skip_space()
    {
        while (m_p < m_end && (*m_p == ' ' || *m_p == '\t' || *m_p == '\n' || *m_p == '\r'))
            ++m_p;
    }

    // Compares the length first, so a text cut short, such as "tru", is refused without reading
    // past its end. The cursor moves only on a match.
    bool word(std::string_view w)
    {
        if (std::size_t(m_end - m_p) < w.size() || std::string_view(m_p, w.size()) != w)
            return false;
        m_p += w.size();
        return true;
    }

    // The first byte alone decides the kind of value, so callers skip white space beforehand.
    // `depth` counts the containers already open around this value.
    bool value(json &out, int depth)
    {
        if (m_p >= m_end)
            return false;
        switch (*m_p) {
        case '{':
            return object(out, depth + 1);
        case '[':
            return array(out, depth + 1);
        case '"': {
            std::string s;
            if (!string(s))
                return false;
            out = std::move(s);
            return true;
        }
        case 't':
            // Set before the word is checked; after a mismatch the value is never used.
            out = true;
            return word("true");
        case 'f':
            out = false;
            return word("false");
        case 'n':
            out = nullptr;
            return word("null");
        default:
            return number(out);
        }
    }

    bool object(json &out, int depth)
    {
        // The outermost container has depth 1, so 64 nested ones are read here and a 65th sends
        // the whole text to the library. This bounds the recursion.
        if (depth > k_max_depth)
            return false;
        ++m_p;
        out = json::object();
        skip_space();
        if (at('}')) {
            ++m_p;
            return true;
        }
        for (;;) {
            std::string key;
            if (!at('"') || !string(key))
                return false;
            skip_space();
            if (!at(':'))
                return false;
            ++m_p;
            skip_space();
            json member;
            if (!value(member, depth))
                return false;
            // A name given twice: the later value stands, as the library's parser has it.
            out[std::move(key)] = std::move(member);
            skip_space();
            if (at(',')) {
                ++m_p;
                skip_space();
                // Back at the top a quote is required, so a comma before the closing brace is
                // refused.
                continue;
            }
            if (!at('}'))
                return false;
            ++m_p;
            return true;
        }
    }

    bool array(json &out, int depth)
    {
        if (depth > k_max_depth)
            return false;
        ++m_p;
        out = json::array();
        skip_space();
        if (at(']')) {
            ++m_p;
            return true;
        }
        for (;;) {
            json element;
            if (!value(element, depth))
                return false;
            out.push_back(std::move(element));
            skip_space();
            if (at(',')) {
                ++m_p;
                skip_space();
                // A value must follow the comma: "[1,]" fails when the closing bracket is tried as
                // a number.
                continue;
            }
            if (!at(']'))
                return false;
            ++m_p;
            return true;
        }
    }

    // Builds the unit from the highest digit down: "00e9" gives 0, 0, 0xE, then 0xE9. The cursor
    // moves past the digits only when all four are good.
    bool hex4(std::uint32_t &out)
    {
        if (m_end - m_p < 4)
            return false;
        out = 0;
        for (int i = 0; i < 4; ++i) {
            const int d = hex_digit_value(m_p[i]);
            if (d < 0)
                return false;
            out = out << 4 | std::uint32_t(d);
        }
        m_p += 4;
        return true;
    }

    // Entered with the cursor just past the backslash; appends the character that the escape
    // stands for.
    bool escape(std::string &out)
    {
        if (m_p >= m_end)
            return false;
        const char c = *m_p++;
        switch (c) {
        case '"':
        case '\\':
        case '/':
            out += c;
            return true;
        case 'b':
            out += '\b';
            return true;
        case 'f':
            out += '\f';
            return true;
        case 'n':
            out += '\n';
            return true;
        case 'r':
            out += '\r';
            return true;
        case 't':
            out += '\t';
            return true;
        case 'u':
            break;
        default:
            return false;
        }
        std::uint32_t unit = 0;
        if (!hex4(unit))
            return false;
        if (unit >= 0xDC00 && unit <= 0xDFFF)
            return false; // a low surrogate with no high one before it
        if (unit >= 0xD800 && unit <= 0xDBFF) {
            std::uint32_t low = 0;
            if (!word("\\u") || !hex4(low) || low < 0xDC00 || low > 0xDFFF)
                return false;
            // Each half carries ten bits above the base 0x10000: D83D and DE00 give 0x10000 +
            // 0xF400 + 0x200 = 0x1F600.
            unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
        }
        append_utf8(out, char32_t(unit));
        return true;
    }

    // Must be entered on the opening quote, which is stepped over unchecked. Alternates between
    // copying a plain run and decoding one escape until the closing quote.
    bool string(std::string &out)
    {
        ++m_p;
        for (;;) {
            const char *run = m_p;
            // Gathers the bits of every byte in the run, so one test of the top bit tells whether
            // any byte was past ASCII.
            unsigned char high = 0;
            while (m_p < m_end && !k_ends_run[static_cast<unsigned char>(*m_p)]) {
                high |= static_cast<unsigned char>(*m_p);
                ++m_p;
            }
            const std::string_view piece(run, std::size_t(m_p - run));
            // Only a run with bytes past ASCII needs looking at; it cannot end inside a
            // character, as every byte that ends it is ASCII.
            if ((high & 0x80) && !is_utf8(piece))
                return false;
            out.append(piece);
            if (m_p >= m_end)
                return false;
            if (*m_p == '"') {
                ++m_p;
                return true;
            }
            if (*m_p != '\\')
                return false; // a control character
            ++m_p;
            if (!escape(out))
                return false;
        }
    }

    bool number(json &out)
    {
        const char *start = m_p;
        const bool negative = at('-');
        if (negative)
            ++m_p;
        // A leading zero ends the whole part: "012" yields 0 here, and the caller then refuses the
        // text at the 1.
        if (at('0')) {
            ++m_p;
        } else if (m_p < m_end && is_digit(*m_p)) {
            while (m_p < m_end && is_digit(*m_p))
                ++m_p;
        } else {
            return false;
        }
        bool whole = true;
        if (at('.')) {
            whole = false;
            ++m_p;
            if (!(m_p < m_end && is_digit(*m_p)))
                return false;
            while (m_p < m_end && is_digit(*m_p))
                ++m_p;
        }
        if (at('e') || at('E')) {
            whole = false;
            ++m_p;
            if (at('+') || at('-'))
                ++m_p;
            if (!(m_p < m_end && is_digit(*m_p)))
                return false;
            while (m_p < m_end && is_digit(*m_p))
                ++m_p;
        }
        const std::string_view token(start, std::size_t(m_p - start));
        const std::size_t digits = token.size() - (negative ? 1 : 0);
        // Eighteen digits reach at most 999999999999999999, below the signed 64-bit limit of
        // 9223372036854775807, so neither the sum nor the negation can overflow. The minus sign is
        // not counted: "-42" has two digits and becomes a signed -42.
        if (whole && digits <= 18) {
            // Fits either integer type: the library keeps a non-negative one unsigned.
            std::uint64_t n = 0;
            for (char c : token.substr(negative ? 1 : 0))
                n = n * 10 + std::uint64_t(c - '0');
            if (negative)
                out = -static_cast<json::number_integer_t>(n);
            else
                out = static_cast<json::number_unsigned_t>(n);
            return true;
        }
        // Long integers and fractions: the library's own reading, so the type and the rounding
        // are its own.
        out = json::parse(token.begin(), token.end(), nullptr, false);
        // A number beyond a double's range, such as 1e999, comes back discarded and is refused.
        return !out.is_discarded();
    }

    // Both point into the caller's text, which must outlive the reader. The cursor never passes
    // the end, so their difference can be used as a size.
    const char *m_p;
    const char *m_end;
};

} // namespace

json parse_json_fast(std::string_view text)
{
    json out;
    if (Reader(text).document(out))
        return out;
    // Throws nothing on malformed text: the caller has to test the result with `is_discarded`.
    return json::parse(text.begin(), text.end(), nullptr, false);
}

} // namespace velok::core
