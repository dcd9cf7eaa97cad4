/*
 * Checks how the argument readers turn JSON arguments into typed values, first over hand-written
 * JSON and then over what read_args returns for catalogue commands. The table test goes through
 * read(), which picks a reader by its name and turns the result back into JSON, so that one table
 * can hold results of different types. The second test runs the stages in order: find_command
 * gives the row, read_args checks the payload against it, and the readers then take values out of
 * the checked object.
 */
#include <gtest/gtest.h>

#include "kernel/arg_reader.h"
#include "kernel/args.h"
#include "kernel/catalogue.h"

using namespace velok;
using namespace velok::kernel;

namespace {

// What one reader gives for the argument "v", as JSON: null for an empty optional.
json read(std::string_view reader, const json &args)
{
    // Generic because the optional readers return different value types. Both branches must be
    // json, so an empty optional becomes the JSON null that the table writes as "null".
    auto opt = [](const auto &v) { return v ? json(*v) : json(); };
    if (reader == "text")
        return arg::text(args, "v");
    if (reader == "qtext")
        return arg::qtext(args, "v").toStdString();
    if (reader == "opt_text")
        return opt(arg::opt_text(args, "v"));
    if (reader == "opt_u64")
        return opt(arg::opt_u64(args, "v"));
    if (reader == "opt_u32")
        return opt(arg::opt_u32(args, "v"));
    if (reader == "opt_i64")
        return opt(arg::opt_i64(args, "v"));
    // The default is true so that falling back shows: a "v" of 0 is no boolean and gives true,
    // where reading it as a number would give false.
    if (reader == "flag")
        return arg::flag(args, "v", true);
    // 7.5 appears in no row's input, so a result of 7.5 can only be the default.
    if (reader == "number")
        return arg::number(args, "v", 7.5);
    if (reader == "timeout_ms")
        return arg::timeout_ms(args, "v", 20000).count();
    if (reader == "u64_list")
        return arg::u64_list(args, "v");
    if (reader == "value")
        return arg::value(args, "v");
    // A fatal ASSERT needs a function that returns void. This records the failure and goes on, so
    // a mistyped reader name in the table cannot pass as a row that expects null.
    ADD_FAILURE() << "no reader " << reader;
    return json();
}

} // namespace

// Each reader takes its kind out and reads anything else, null and absence alike as its default
// (the messenger's request arguments come unchecked, as the caller sent them).
TEST(ArgReader, EachKindAndItsDefault)
{
    // Rows sit on both sides of each limit: opt_u32 takes 4294967295 and gives nothing for
    // 4294967296, and opt_i64 does the same around 9223372036854775807. A number written with a
    // fraction or an exponent is a float to the parser, so 2.0 and 1e2 are no integers here
    // although their values are whole.
    const struct
    {
        const char *reader;
        // The whole argument value, which need not be an object: the rows with [1] and null show
        // that a reader then finds no "v" and gives its default.
        const char *args;
        // JSON text as well, so an expected string carries its own quotes: "" inside the raw
        // literal is the empty string, while null is an empty optional.
        const char *expect;
    } cases[] = {
        { "text", R"({"v":"a b"})", R"("a b")" },
        { "text", R"({"v":null})", R"("")" },
        { "text", R"({})", R"("")" },
        { "text", R"({"v":5})", R"("")" },
        { "text", R"([1])", R"("")" },
        { "qtext", R"({"v":"жёлтый 😀"})", R"("жёлтый 😀")" },
        { "qtext", R"({})", R"("")" },
        { "opt_text", R"({"v":""})", R"("")" },
        { "opt_text", R"({"v":null})", "null" },
        { "opt_text", R"({})", "null" },
        { "opt_text", R"({"v":true})", "null" },
        { "opt_u64", R"({"v":0})", "0" },
        { "opt_u64", R"({"v":18446744073709551615})", "18446744073709551615" },
        { "opt_u64", R"({"v":-1})", "null" },
        { "opt_u64", R"({"v":1.5})", "null" },
        { "opt_u64", R"({"v":"3"})", "null" },
        { "opt_u64", R"({"v":1e2})", "null" },
        { "opt_u64", "null", "null" },
        { "opt_u64", R"({"v":null})", "null" },
        { "opt_u32", R"({"v":4294967295})", "4294967295" },
        { "opt_u32", R"({"v":4294967296})", "null" },
        { "opt_u32", R"({"v":-1})", "null" },
        { "opt_i64", R"({"v":-9223372036854775808})", "-9223372036854775808" },
        { "opt_i64", R"({"v":9223372036854775807})", "9223372036854775807" },
        { "opt_i64", R"({"v":9223372036854775808})", "null" },
        { "opt_i64", R"({"v":2.0})", "null" },
        { "flag", R"({"v":false})", "false" },
        { "flag", R"({})", "true" },
        { "flag", R"({"v":null})", "true" },
        { "flag", R"({"v":0})", "true" },
        { "number", R"({"v":3})", "3.0" },
        { "number", R"({"v":-2.5})", "-2.5" },
        { "number", R"({})", "7.5" },
        { "number", R"({"v":"1"})", "7.5" },
        { "timeout_ms", R"({})", "20000" },
        { "timeout_ms", R"({"v":0})", "0" },
        { "timeout_ms", R"({"v":1500})", "1500" },
        { "timeout_ms", R"({"v":-5})", "20000" },
        // Past a century a limit is no limit; the count stays far from overflowing.
        { "timeout_ms", R"({"v":18446744073709551615})", "3153600000000" },
        { "u64_list", R"({"v":[3,1,3]})", "[3,1,3]" },
        { "u64_list", R"({"v":[1,-2,"x",2.5,4]})", "[1,4]" },
        { "u64_list", R"({"v":5})", "[]" },
        { "u64_list", R"({})", "[]" },
        { "value", R"({"v":{"a":[1,null]}})", R"({"a":[1,null]})" },
        { "value", R"({"v":null})", "null" },
        { "value", R"({})", "null" },
    };
    for (const auto &c : cases) {
        const json got = read(c.reader, json::parse(c.args));
        // The JSON library compares numbers by value across kinds, so this check alone would
        // accept 3 where 3.0 is expected.
        EXPECT_EQ(got, json::parse(c.expect)) << c.reader << " of " << c.args << ": " << got;
        // Floats and integers apart: 3 is no 3.0.
        EXPECT_EQ(got.dump(), json::parse(c.expect).dump()) << c.reader << " of " << c.args;
    }
}

// What the dispatcher hands a body: the catalogue's keys, an absent optional as null, numbers of
// their type's kind. The readers take exactly that.
TEST(ArgReader, ReadsWhatTheDispatcherPassesOn)
{
    const CommandRow *list = find_command("history_list");
    // Fatal, because the row is dereferenced next. The same holds for the ok() checks before each
    // result is used.
    ASSERT_NE(list, nullptr);
    // Every argument of history_list is optional, so an empty object is accepted and its keys come
    // back as null. The readers must treat that null just like an absent key.
    const auto empty = read_args(*list, json::object());
    ASSERT_TRUE(empty.ok()) << empty.error();
    EXPECT_EQ(arg::text(*empty, "query"), "");
    EXPECT_FALSE(arg::opt_i64(*empty, "before"));
    // With the optional empty, value_or supplies the caller's own default of 100. A reader that
    // gave 0 for null would make this 0.
    EXPECT_EQ(arg::opt_u64(*empty, "limit").value_or(100), 100u);

    // 9007199254740993 is 2^53 + 1, the first positive integer a double cannot hold. If either
    // stage went through a double, "since" would come out as 9007199254740992.
    const auto full = read_args(
        *list, json::parse(R"({"query":"q","before":-3,"since":9007199254740993,"limit":4})"));
    ASSERT_TRUE(full.ok()) << full.error();
    EXPECT_EQ(arg::text(*full, "query"), "q");
    EXPECT_EQ(arg::opt_i64(*full, "before"), -3);
    EXPECT_EQ(arg::opt_i64(*full, "since"), 9007199254740993);
    EXPECT_EQ(arg::opt_u64(*full, "limit"), 4u);

    const CommandRow *zoom = find_command("tab_zoom");
    ASSERT_NE(zoom, nullptr);
    // The delta is written as the integer 1, but its type is number, so read_args passes on a
    // float and arg::number reads that. The id is the largest 32-bit value, which must survive
    // both stages.
    const auto zoomed = read_args(*zoom, json::parse(R"({"id":4294967295,"delta":1})"));
    ASSERT_TRUE(zoomed.ok()) << zoomed.error();
    EXPECT_EQ(arg::opt_u32(*zoomed, "id"), 4294967295u);
    EXPECT_DOUBLE_EQ(arg::number(*zoomed, "delta"), 1.0);

    const CommandRow *remove = find_command("history_remove");
    ASSERT_NE(remove, nullptr);
    const auto ids = read_args(*remove, json::parse(R"({"ids":[0,18446744073709551615]})"));
    ASSERT_TRUE(ids.ok()) << ids.error();
    // Both ends of the unsigned 64-bit range come through the list in their order. A signed step
    // on the way would lose the second one.
    EXPECT_EQ(arg::u64_list(*ids, "ids"), (std::vector<std::uint64_t> { 0, UINT64_MAX }));
}
