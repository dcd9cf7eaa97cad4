/*
 * Checks the tolerant JSON reader and the Unicode white-space helpers. The reader drops byte-order
 * marks, comments and trailing commas before parsing, so the table compares the value's compact
 * dump with what strict JSON would give. The fault test covers the other side of that cleaning: a
 * place found in the cleaned text has to be reported as a line and column of the text as written.
 */
#include <gtest/gtest.h>

#include "core/json_text.h"
#include "core/text.h"

using namespace velok;

namespace {

// A separate literal, joined to its neighbours by the compiler. A hex digit written right after
// the mark thus cannot become part of the last escape.
#define BOM "\xEF\xBB\xBF"

struct JsonCase
{
    const char *name;
    std::string text;
    const char *expected; // the value as compact JSON, or nullptr for a failure
};

} // namespace

TEST(TolerantJson, Table)
{
    // A comma is dropped only when a closing bracket follows, with white space or comments between
    // at most. At the end of the text it stays, and parsing fails. The large integer is the
    // highest unsigned 64-bit value, which a double would round up by one.
    const std::vector<JsonCase> cases = {
        { "boms, comments and a trailing comma in a list",
            BOM BOM "// head\n{\"a\": /* one */ [1, 2, 3,], \"b\": true}",
            R"({"a":[1,2,3],"b":true})" },
        { "comment markers inside strings stay", R"({"u": "http://x//y", "c": "/* no */"})",
            R"({"u":"http://x//y","c":"/* no */"})" },
        { "escaped quote does not end a string", R"({"q": "a\"// b", "r": 1})",
            R"({"q":"a\"// b","r":1})" },
        { "escaped backslash before the closing quote", R"(["a\\", 2,])", R"(["a\\",2])" },
        { "trailing comma in an object", "{\"a\": 1,\n}", R"({"a":1})" },
        { "trailing comma before mixed white space", "[1,\t\r\n ]", "[1]" },
        { "comma before a comment and a bracket", "[1, // last\n]", "[1]" },
        { "unclosed block comment runs to the end", "[1] /* never closed", "[1]" },
        { "line comment at the very end", "{\"a\": 2} // done", R"({"a":2})" },
        { "a single slash stays and fails", "[1 / 2]", nullptr },
        { "scalar root", BOM " 42 ", "42" },
        { "string root with a comma inside", R"("a, ]")", R"("a, ]")" },
        { "comma at the end of the text stays", "[1, 2,   ", nullptr },
        { "comma inside a string before a bracket stays", R"(["x,]"])", R"(["x,]"])" },
        { "empty after cleaning", "// nothing", nullptr },
        { "big integers stay exact", "[18446744073709551615, 1.0]", "[18446744073709551615,1.0]" },
    };
    for (const auto &c : cases) {
        auto value = core::parse_json_text(c.text);
        if (c.expected) {
            ASSERT_TRUE(value.ok()) << c.name << ": " << value.error();
            // The dump also shows the kind of number: 1.0 must not come back as 1.
            EXPECT_EQ(value->dump(), c.expected) << c.name;
        } else {
            EXPECT_FALSE(value.ok()) << c.name;
        }
    }
}

TEST(TolerantJson, MemberOrderIsKept)
{
    auto value = core::parse_json_text(R"({"z": 1, "a": 2, "m": 3,})");
    ASSERT_TRUE(value.ok());
    // An object that sorts its members would give a, m, z here.
    EXPECT_EQ(value->dump(), R"({"z":1,"a":2,"m":3})");
}

TEST(TolerantJson, AFaultIsPlacedInTheTextAsWritten)
{
    // What is dropped before reading (comments, trailing commas, byte-order marks) still counts
    // for the place, so the user finds the fault where the editor shows it.
    struct Case
    {
        const char *name;
        const char *text;
        // Both count from 1. In "[[1,], 2 3]" the stray 3 is the tenth character, though it is
        // only the ninth once the trailing comma is gone. In the row with two Cyrillic letters the
        // question mark is character 8 but byte 10.
        std::size_t line, column;
    };
    const Case cases[] = {
        { "line comment", "// c\n[1, 2 3]", 2, 7 },
        { "block comment over lines", "/* a\n b\n */ {\"a\": 1 2}", 3, 13 },
        { "comment before the fault on its line", "[1, /* x */ 2 3]", 1, 15 },
        { "trailing comma before it on its line", "[[1,], 2 3]", 1, 10 },
        { "invalid word on a later line", "{\"a\": [1,],\n \"b\": x}", 2, 7 },
        { "byte-order marks take no column", "\xEF\xBB\xBF\xEF\xBB\xBF[1 2]", 1, 4 },
        { "letters beyond ASCII count once", "[\"\xD0\xB4\xD0\xB0\", ?]", 1, 8 },
        { "end of the text", "{\"a\": \n", 2, 1 },
    };
    for (const Case &c : cases) {
        // A new fault for every row, so no place can be left over from the row before.
        core::JsonTextFault fault;
        auto value = core::parse_json_text(c.text, &fault);
        ASSERT_FALSE(value.ok()) << c.name;
        EXPECT_EQ(fault.line, c.line) << c.name << ": " << value.error();
        EXPECT_EQ(fault.column, c.column) << c.name << ": " << value.error();
        const std::string place
            = "line " + std::to_string(c.line) + ", column " + std::to_string(c.column) + ": ";
        // Searching backwards from position 0 can match only at the start, so this asks whether
        // the message begins with the place.
        EXPECT_EQ(value.error().rfind(place, 0), 0u) << c.name << ": " << value.error();
        // The reader's reason, without its own code and its place in the cleaned text.
        EXPECT_EQ(value.error().find("json.exception"), std::string::npos) << value.error();
        // The message is exactly the place and the reason, so a caller can show either one alone.
        EXPECT_EQ(value.error(), place + fault.reason);
        EXPECT_NE(fault.reason.find("syntax error"), std::string::npos) << fault.reason;
    }
}

TEST(UnicodeText, WhiteSpaceAndTrim)
{
    EXPECT_TRUE(core::is_white_space(U'\u2003'));
    EXPECT_TRUE(core::is_white_space(U'\u0085'));
    // The zero-width space and the byte-order mark are invisible, but Unicode does not class them
    // as white space.
    EXPECT_FALSE(core::is_white_space(U'\u200B'));
    EXPECT_FALSE(core::is_white_space(U'\uFEFF'));
    // The ideographic space and the no-break space are trimmed at the ends, while the space
    // between the letters stays.
    EXPECT_EQ(core::trim_white_space(" \t\u3000a b\u00a0\n"), "a b");
    EXPECT_EQ(core::trim_white_space("\u2028\u2029"), "");
    // A byte that is not valid UTF-8 counts as text: it is kept as it is and stops the trimming.
    EXPECT_EQ(core::trim_white_space("\xff x"), "\xff x");
}
