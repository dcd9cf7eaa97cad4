#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "core/utf8.h"

using namespace velok::core;

namespace {

const std::string k_fffd = "\xEF\xBF\xBD";

struct Case
{
    const char *what;
    std::string bytes;
    size_t valid_prefix;
    std::string lossy;
    size_t code_points;
};

std::string repeat(const std::string &s, int n)
{
    std::string out;
    for (int i = 0; i < n; ++i)
        out += s;
    return out;
}

} // namespace

TEST(Utf8, WellFormednessAndReplacement)
{
    // Each maximal ill-formed subpart turns into one U+FFFD, as the Unicode standard's
    // replacement practice asks, so the counts below are also the counts of the lossy text.
    const std::vector<Case> cases = {
        { "ascii", "abc", 3, "abc", 3 },
        { "empty", "", 0, "", 0 },
        { "two bytes", "\xD0\x9F", 2, "\xD0\x9F", 1 },
        { "three bytes", "\xE2\x82\xAC", 3, "\xE2\x82\xAC", 1 },
        { "four bytes", "\xF0\x9F\x98\x80", 4, "\xF0\x9F\x98\x80", 1 },
        { "highest scalar", "\xF4\x8F\xBF\xBF", 4, "\xF4\x8F\xBF\xBF", 1 },
        { "last before surrogates", "\xED\x9F\xBF", 3, "\xED\x9F\xBF", 1 },
        { "first after surrogates", "\xEE\x80\x80", 3, "\xEE\x80\x80", 1 },
        { "overlong slash, two bytes", "\xC0\xAF", 0, repeat(k_fffd, 2), 2 },
        { "overlong nul, two bytes", "a\xC1\x80", 1, "a" + repeat(k_fffd, 2), 3 },
        { "overlong, three bytes", "\xE0\x80\xAF", 0, repeat(k_fffd, 3), 3 },
        { "overlong, four bytes", "\xF0\x8F\xBF\xBF", 0, repeat(k_fffd, 4), 4 },
        { "high surrogate", "\xED\xA0\x80", 0, repeat(k_fffd, 3), 3 },
        { "low surrogate", "x\xED\xBF\xBFy", 1, "x" + repeat(k_fffd, 3) + "y", 5 },
        { "past U+10FFFF", "\xF4\x90\x80\x80", 0, repeat(k_fffd, 4), 4 },
        { "never a lead", "\xF5\x80", 0, repeat(k_fffd, 2), 2 },
        { "lone continuation",
            "a\x80"
            "b",
            1, "a" + k_fffd + "b", 3 },
        { "lead then ascii",
            "\xE2\x82"
            "a",
            0, k_fffd + "a", 2 },
        { "cut two of three", "ok\xE2\x82", 2, "ok" + k_fffd, 3 },
        { "cut one of four", "\xF0", 0, k_fffd, 1 },
        { "cut three of four", "\xF0\x9F\x98", 0, k_fffd, 1 },
        { "cut then more", "\xF0\x9F\xE2\x82\xAC", 0, k_fffd + "\xE2\x82\xAC", 2 },
        { "cyrillic", "Привет", 12, "Привет", 6 },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(valid_utf8_prefix(c.bytes), c.valid_prefix);
        EXPECT_EQ(is_utf8(c.bytes), c.valid_prefix == c.bytes.size());
        EXPECT_EQ(lossy_utf8(c.bytes), c.lossy);
        EXPECT_TRUE(is_utf8(lossy_utf8(c.bytes)));
        EXPECT_EQ(count_code_points(c.bytes), c.code_points);
        EXPECT_EQ(count_code_points(c.lossy), c.code_points);
    }
}

TEST(Utf8, DecodesValuesAndStepsOverBadParts)
{
    const std::string text = "A\xD0\x9F\xE2\x82\xAC\xF0\x9F\x98\x80\xC0\xAF\xED\xA0\x80z";
    std::vector<char32_t> read;
    for (size_t pos = 0; pos < text.size();)
        read.push_back(next_code_point(text, pos));
    const std::vector<char32_t> want
        = { U'A', 0x41F, 0x20AC, 0x1F600, 0xFFFD, 0xFFFD, 0xFFFD, 0xFFFD, 0xFFFD, U'z' };
    EXPECT_EQ(read, want);

    for (char32_t c : { char32_t(0x7F), char32_t(0x80), char32_t(0x7FF), char32_t(0x800),
             char32_t(0xFFFF), char32_t(0x10000), char32_t(0x10FFFF) }) {
        std::string out;
        append_utf8(out, c);
        size_t pos = 0;
        EXPECT_EQ(next_code_point(out, pos), c);
        EXPECT_EQ(pos, out.size());
    }
}

TEST(Utf8, PrefixesNeverSplitACharacter)
{
    const std::string text = "a\xD0\x9F\xE2\x82\xAC\xF0\x9F\x98\x80";
    EXPECT_EQ(code_points_prefix(text, 0), 0u);
    EXPECT_EQ(code_points_prefix(text, 2), 3u);
    EXPECT_EQ(code_points_prefix(text, 3), 6u);
    EXPECT_EQ(code_points_prefix(text, 40), text.size());

    // Only a sequence that may still be finished is held back; a broken one is the reader's.
    struct Tail
    {
        std::string bytes;
        size_t whole;
    };
    for (const Tail &t : std::vector<Tail> { { "ab", 2 }, { "a\xD0", 1 }, { "a\xE2\x82", 1 },
             { "a\xF0\x9F\x98", 1 }, { "a\xF0\x9F\x98\x80", 5 }, { "a\xC0", 2 }, { "a\xE0\x80", 3 },
             { "a\x80\x80\x80", 4 }, { "", 0 } }) {
        EXPECT_EQ(whole_characters(t.bytes), t.whole) << testing::PrintToString(t.bytes);
    }
}

TEST(Utf8, CarryJoinsCharactersSplitAcrossPieces)
{
    Utf8Carry carry;
    EXPECT_EQ(carry.push("a\xF0\x9F"), "a");
    EXPECT_EQ(carry.pending(), "\xF0\x9F");
    EXPECT_EQ(carry.push("\x98"), "");
    EXPECT_EQ(carry.push("\x80!"), "\xF0\x9F\x98\x80!");
    EXPECT_EQ(carry.pending(), "");
    // A broken sequence is replaced at once; an unfinished one behind it still waits.
    EXPECT_EQ(carry.push("\xE2\x82x\xE2"), k_fffd + "x");
    EXPECT_EQ(carry.pending(), "\xE2");
    EXPECT_EQ(carry.push("\x82\xAC"), "\xE2\x82\xAC");
    EXPECT_EQ(carry.push("\xED\xA0"), k_fffd + k_fffd);
}
