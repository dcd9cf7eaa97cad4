#include <gtest/gtest.h>
#include <random>
#include <string>
#include <vector>

#include "core/json_fast.h"

using velok::json;
using velok::core::parse_json_fast;

namespace {

// The same value down to each number's type (json's == takes 1, 1u and 1.0 for one another).
::testing::AssertionResult same_value(const json &a, const json &b)
{
    if (a.type() != b.type() || a.is_discarded() != b.is_discarded())
        return ::testing::AssertionFailure()
            << "types differ: " << a.type_name() << " / " << b.type_name();
    if (a.is_object() || a.is_array()) {
        if (a.size() != b.size())
            return ::testing::AssertionFailure() << "sizes differ";
        auto ib = b.begin();
        for (auto ia = a.begin(); ia != a.end(); ++ia, ++ib) {
            if (a.is_object() && ia.key() != ib.key())
                return ::testing::AssertionFailure()
                    << "keys differ: " << ia.key() << " / " << ib.key();
            if (auto r = same_value(*ia, *ib); !r)
                return r;
        }
        return ::testing::AssertionSuccess();
    }
    if (a.is_discarded() || a == b)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << a.dump() << " / " << b.dump();
}

json library(const std::string &text)
{
    return json::parse(text.begin(), text.end(), nullptr, false);
}

} // namespace

// Whatever the library's parser makes of a text, the fast reader makes the same: values, member
// order, a name given twice, each number's type, and the failures.
TEST(JsonFast, ReadsEveryTextAsTheLibraryDoes)
{
    const std::vector<std::string> texts = {
        R"({"id":7,"cmd":"voice_page_state","args":{"state":"text"}})",
        R"( { "b" : [ 1 , -2 , 3.5 , -0 , 0 , 1e3 , 2E-2 , -1.25e+2 ] , "a" : null } )",
        R"({"n":18446744073709551615,"m":-9223372036854775808,"big":123456789012345678901234})",
        R"({"u":999999999999999999,"v":-999999999999999999,"w":1000000000000000000})",
        R"(["\"\\\/\b\f\n\r\t","\u0041\u00e9\u4e2d\ud83d\ude00","\u0000","плоский текст 漢字"])",
        R"({"a":1,"b":2,"a":3})",
        R"([true,false,null,[],{},[[]],{"":""}])",
        "\"just a string\"",
        "42",
        "-7",
        "0.1",
        "1.7976931348623157e309",
        // Faults, each a discarded value.
        "",
        " ",
        "{",
        "}",
        "[1,]",
        "{\"a\":1,}",
        "{\"a\" 1}",
        "{a:1}",
        "[01]",
        "[1.]",
        "[.5]",
        "[-]",
        "[1e]",
        "[+1]",
        "tru",
        "nul",
        "[true false]",
        "{\"a\":1} x",
        "\"unterminated",
        "\"tab\there\"",
        "\"\\x\"",
        "\"\\u12\"",
        "\"\\ud800\"",
        "\"\\udc00\"",
        "\"\\ud800\\u0041\"",
        "\"\xff\"",
        "\"\xc3\"",
        "\"\xed\xa0\x80\"",
        "\"\xc0\x80\"",
        "\"\xe0\x80\xaf\"",
        "\"\xf4\x90\x80\x80\"",
        "{\"\xff\":1}",
        "\"\\ud800\\ud800\"",
        "\"\\ud800\\n\"",
        "\"\\u00",
        "[1]\n[2]",
        "\f[1]",
        "[1]\x0b",
        std::string("[\0]", 3),
        "\"\x7f\"",
        "[-1234567890123456789,12345678901234567890,1.0,-0.0,0e0]",
        // The deepest value the reader takes itself, and one level more.
        std::string(64, '[') + std::string(64, ']'),
        std::string(65, '[') + std::string(65, ']'),
        std::string(65, '[') + std::string(64, ']'),
        // What the library takes and this reader leaves to it.
        "\xef\xbb\xbf{\"bom\":true}",
        std::string(200, '[') + std::string(200, ']'),
    };
    for (const std::string &text : texts)
        EXPECT_TRUE(same_value(parse_json_fast(text), library(text))) << text;
}

// Texts a byte away from valid ones: the two readers agree on every one.
TEST(JsonFast, AgreesWithTheLibraryOnMangledTexts)
{
    const std::string base
        = R"({"id":12,"cmd":"x","args":{"s":"a\"b\\c\u00e9d","n":[1,-2.5e3,0,true,null],"t":"текст"}})";
    const std::string bytes = "{}[]\",:\\-+.eE0159tfnu \x01\x80\xc3\xe9";
    std::mt19937 rng(3);
    for (int n = 0; n < 4000; ++n) {
        std::string text = base;
        const std::size_t at = rng() % text.size();
        switch (rng() % 3) {
        case 0:
            text[at] = bytes[rng() % bytes.size()];
            break;
        case 1:
            text.erase(at, 1);
            break;
        default:
            text.insert(at, 1, bytes[rng() % bytes.size()]);
        }
        ASSERT_TRUE(same_value(parse_json_fast(text), library(text))) << text;
    }
}

// A long string is read whole, whatever surrounds it.
TEST(JsonFast, ReadsALongStringWhole)
{
    std::string text = "{\"args\":{\"state\":\"";
    std::string expected;
    for (int n = 0; n < 100000; ++n) {
        text += n % 1000 == 0 ? "\\n" : "xé";
        expected += n % 1000 == 0 ? "\n" : "xé";
    }
    text += "\"}}";
    const json value = parse_json_fast(text);
    ASSERT_TRUE(value.is_object());
    EXPECT_EQ(value["args"]["state"].get<std::string>(), expected);
}
