#include <gtest/gtest.h>

#include "core/json_text.h"
#include "core/text.h"

using namespace velok;

namespace {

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
    EXPECT_EQ(value->dump(), R"({"z":1,"a":2,"m":3})");
}

TEST(TolerantJson, ErrorNamesLineAndColumnOfTheCleanedText)
{
    // The comment goes but its line feed stays, so the stray "3" is on line 2, column 7.
    auto value = core::parse_json_text("// c\n[1, 2 3]");
    ASSERT_FALSE(value.ok());
    EXPECT_NE(value.error().find("line 2, column 7"), std::string::npos) << value.error();
}

TEST(UnicodeText, WhiteSpaceAndTrim)
{
    EXPECT_TRUE(core::is_white_space(U'\u2003'));
    EXPECT_TRUE(core::is_white_space(U'\u0085'));
    EXPECT_FALSE(core::is_white_space(U'\u200B'));
    EXPECT_FALSE(core::is_white_space(U'\uFEFF'));
    EXPECT_EQ(core::trim_white_space(" \t\u3000a b\u00a0\n"), "a b");
    EXPECT_EQ(core::trim_white_space("\u2028\u2029"), "");
    EXPECT_EQ(core::trim_white_space("\xff x"), "\xff x");
}
