/*
 * Fixes the JSON text of visits, downloads and icons from both sides: which texts the parsers
 * accept, and exactly which characters the writers produce. A parser gives either the whole list
 * or no value, so one bad entry refuses the entire text. The tables cover acceptance, and later
 * tests cover defaults, escapes and a round trip through writer and parser. The last test covers
 * the lower-casing and trimming used for searches.
 */
#include <gtest/gtest.h>

#include "history/history_records.h"

using namespace velok::history;

namespace {

struct ReadCase
{
    // Printed with the text when a row fails, since the rows of a table share one test body.
    const char *what;
    const char *text;
    bool ok;
};

class VisitReader : public ::testing::TestWithParam<ReadCase>
{
};

TEST_P(VisitReader, AcceptsOnlyStrictFiles)
{
    const ReadCase &c = GetParam();
    EXPECT_EQ(parse_visits(c.text).has_value(), c.ok) << c.what << ": " << c.text;
}

// Builds one visit by joining string literals. The rest is pasted in before the closing brace, so
// it must start with a comma and may also repeat a member, as the row with two titles does.
#define V(id, rest) "{\"id\":" id ",\"url\":\"https://a.example/\",\"title\":\"t\"" rest "}"

// Time spans the signed and id the unsigned 64-bit range: each limit passes and the next number
// fails. The form of a number counts as well, so 1.0 and 1e3 are refused although they are whole.
// Unknown members are skipped, nested ones too, but a name used twice refuses the text even when
// it is unknown.
INSTANTIATE_TEST_SUITE_P(Table, VisitReader,
    ::testing::Values(ReadCase { "empty list", " [ ] ", true },
        ReadCase { "one visit", "[" V("1", ",\"time\":5") "]", true },
        ReadCase { "negative time", "[" V("1", ",\"time\":-5") "]", true },
        ReadCase { "lowest time", "[" V("1", ",\"time\":-9223372036854775808") "]", true },
        ReadCase { "highest time", "[" V("1", ",\"time\":9223372036854775807") "]", true },
        ReadCase { "time past i64", "[" V("1", ",\"time\":9223372036854775808") "]", false },
        ReadCase { "highest id", "[" V("18446744073709551615", ",\"time\":5") "]", true },
        ReadCase { "id past u64", "[" V("18446744073709551616", ",\"time\":5") "]", false },
        ReadCase { "negative id", "[" V("-1", ",\"time\":5") "]", false },
        ReadCase { "time with a fraction", "[" V("1", ",\"time\":1.5") "]", false },
        ReadCase { "time as 1.0", "[" V("1", ",\"time\":1.0") "]", false },
        ReadCase { "time with an exponent", "[" V("1", ",\"time\":1e3") "]", false },
        ReadCase { "time as text", "[" V("1", ",\"time\":\"5\"") "]", false },
        ReadCase { "null time", "[" V("1", ",\"time\":null") "]", false },
        ReadCase { "no title", "[{\"id\":1,\"url\":\"https://a.example/\",\"time\":5}]", false },
        ReadCase { "title twice", "[" V("1", ",\"time\":5,\"title\":\"u\"") "]", false },
        ReadCase { "unknown member", "[" V("1", ",\"time\":5,\"x\":null") "]", true },
        ReadCase {
            "unknown nested member", "[" V("1", ",\"time\":5,\"x\":{\"y\":[1,{}]}") "]", true },
        ReadCase { "unknown member twice", "[" V("1", ",\"time\":5,\"x\":1,\"x\":2") "]", false },
        ReadCase { "names are case-sensitive",
            "[{\"ID\":1,\"url\":\"https://a.example/\",\"title\":\"t\",\"time\":5}]", false },
        ReadCase { "text after the list", "[]x", false }, ReadCase { "two lists", "[] []", false },
        ReadCase { "an object", "{}", false }, ReadCase { "a number in the list", "[1]", false },
        ReadCase { "a nested list", "[[]]", false }, ReadCase { "no text", "", false },
        ReadCase { "cut short", "[" V("1", ",\"time\":5"), false }));

class DownloadReader : public ::testing::TestWithParam<ReadCase>
{
};

TEST_P(DownloadReader, AcceptsOnlyStrictFiles)
{
    const ReadCase &c = GetParam();
    EXPECT_EQ(parse_downloads(c.text).has_value(), c.ok) << c.what << ": " << c.text;
}

// Unlike the macro for visits, this one already includes the brackets of the list. It leaves out
// the state, which each accepted row has to add.
#define D(rest)                                                                                    \
    "[{\"id\":2,\"url\":\"https://a.example/f\",\"path\":\"/d/f\",\"name\":\"f\",\"time\":7" rest  \
    "}]"

// Size, page and reason may be absent, but when present they must have the right type, so a null
// page is refused. Repeating a member fails even with the same value.
INSTANTIATE_TEST_SUITE_P(Table, DownloadReader,
    ::testing::Values(
        ReadCase { "all members", D(",\"state\":\"done\",\"size\":3,\"page\":\"p\""), true },
        ReadCase { "with a reason",
            D(",\"state\":\"failed\",\"size\":0,\"page\":\"p\",\"reason\":\"r\""), true },
        ReadCase { "a reason that is no text", D(",\"state\":\"failed\",\"reason\":4"), false },
        ReadCase { "no size and page", D(",\"state\":\"done\""), true },
        ReadCase { "no state", D(""), false },
        ReadCase { "negative size", D(",\"state\":\"done\",\"size\":-3"), false },
        ReadCase { "null page", D(",\"state\":\"done\",\"page\":null"), false },
        ReadCase { "size twice", D(",\"state\":\"done\",\"size\":1,\"size\":1"), false }));

TEST(DownloadReader, MissingSizeAndPageTakeTheirDefaults)
{
    auto list = parse_downloads(D(",\"state\":\"failed\""));
    ASSERT_TRUE(list);
    // Stops the test before the entry is read by index.
    ASSERT_EQ(list->size(), 1u);
    EXPECT_EQ((*list)[0].size, 0u);
    EXPECT_EQ((*list)[0].page, "");
    EXPECT_EQ((*list)[0].state, "failed");
    EXPECT_EQ((*list)[0].reason, "");
}

class IconReader : public ::testing::TestWithParam<ReadCase>
{
};

TEST_P(IconReader, AcceptsOnlyTextToText)
{
    const ReadCase &c = GetParam();
    EXPECT_EQ(parse_icons(c.text).has_value(), c.ok) << c.what << ": " << c.text;
}

// Icons are one object from host to text. The text itself is not examined, so "x" is accepted as
// an icon.
INSTANTIATE_TEST_SUITE_P(Table, IconReader,
    ::testing::Values(ReadCase { "empty", "{}", true },
        ReadCase { "two hosts", R"({"a":"data:image/png;base64,AA","b":"x"})", true },
        ReadCase { "a host twice", R"({"a":"x","a":"y"})", false },
        ReadCase { "a number", R"({"a":1})", false }, ReadCase { "null", R"({"a":null})", false },
        ReadCase { "a list", "[]", false }, ReadCase { "nested", R"({"a":{}})", false }));

TEST(HistoryWriter, WritesCompactJsonWithTheStandardEscapes)
{
    Visit v;
    v.id = 4;
    v.url = "https://a.example/?q=1/2";
    v.title = "a\"b\\c\n\t\x01\x1f\x7f é";
    v.time = -3;
    EXPECT_EQ(visits_to_json({ v }),
        "[{\"id\":4,\"url\":\"https://a.example/?q=1/"
        "2\",\"title\":\"a\\\"b\\\\c\\n\\t\\u0001\\u001f"
        "\x7f é\",\"time\":-3}]");
    EXPECT_EQ(visits_to_json({}), "[]");
    EXPECT_EQ(downloads_to_json({}), "[]");
    EXPECT_EQ(icons_to_json({}), "{}");

    // The values follow the order of the fields in the struct, and no two are equal, so swapped
    // members would show in the text.
    Download d { 9, "u", "/p/f", "f", 11, "failed", 12, "pg", "why" };
    EXPECT_EQ(downloads_to_json({ d }),
        "[{\"id\":9,\"url\":\"u\",\"path\":\"/p/"
        "f\",\"name\":\"f\",\"time\":11,\"state\":\"failed\","
        "\"size\":12,\"page\":\"pg\",\"reason\":\"why\"}]");
}

TEST(HistoryWriter, WhatIsWrittenReadsBack)
{
    Visit v;
    // The highest id and the lowest time are the ends of their ranges. Neither the id nor its
    // neighbours would survive a detour through a floating-point number.
    v.id = 18446744073709551615ull;
    v.url = "https://пример.example/\b\f\r";
    v.title = "Заголовок";
    v.time = INT64_MIN;
    auto back = parse_visits(visits_to_json({ v }));
    ASSERT_TRUE(back);
    ASSERT_EQ(back->size(), 1u);
    EXPECT_EQ((*back)[0].id, v.id);
    EXPECT_EQ((*back)[0].url, v.url);
    EXPECT_EQ((*back)[0].title, v.title);
    EXPECT_EQ((*back)[0].time, v.time);
    // The writer puts out no such member, so the lower-cased title has to be derived from the
    // title that was read.
    EXPECT_EQ((*back)[0].title_search(), "заголовок");

    IconMap icons { { "a.example", "data:image/png;base64,AA==" } };
    EXPECT_EQ(parse_icons(icons_to_json(icons)), icons);
}

TEST(HistoryText, LowerCasesFullUnicodeAndTrimsQueries)
{
    EXPECT_EQ(lower_text("ПРИВЕТ World"), "привет world");
    // The no-break space and the ideographic space are trimmed like ordinary blanks.
    EXPECT_EQ(normalise_query("\u00a0 NEWS\u3000\t"), "news");
    // Only the ends are trimmed; the two blanks between the words stay and are part of what is
    // searched for.
    EXPECT_EQ(normalise_query("  two  WORDS "), "two  words");
}

} // namespace
