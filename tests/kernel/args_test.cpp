/*
 * Checks read_args, which validates a command's payload against the command's row, and the
 * catalogue those rows come from. A table of single-argument cases covers each type's accepted
 * values and exact refusal messages through a made-up command; further tests use real commands for
 * several arguments, ignored keys and byte payloads. Results are compared as dumped JSON text, so
 * integers and floats stay apart. The last test pins the catalogue's size, its owners and its
 * exact lookup by name, so adding or moving a command means changing its numbers too.
 */
#include <gtest/gtest.h>
#include <map>
#include <set>

#include "kernel/args.h"
#include "kernel/catalogue.h"

using namespace velok;
using namespace velok::kernel;

namespace {

// One payload read by a command whose single argument is "v". Exactly one of expect and detail is
// set, and the test branches on expect.
struct TypeCase
{
    ArgType type;
    bool optional;
    const char *payload; // JSON text of the whole argument object
    // A null pointer and the text "null" differ here: the first means the payload is refused, the
    // second that it is accepted and gives JSON null.
    const char *expect; // JSON text of the value read, or nullptr when refused
    // Only the part after the common prefix, which the test puts in front before it compares.
    const char *detail; // the refusal's detail
};

// Limits come in pairs, the last value accepted and the first refused. "invalid value" is for an
// integer outside the range, "invalid type" for any other kind of JSON. 18446744073709551616 falls
// under the second: it does not fit 64 bits, so the parser has already made it a float, and the
// message quotes it as 1.8446744073709552e+19.
const TypeCase k_cases[] = {
    { ArgType::text, false, R"({"v":"a"})", R"("a")", nullptr },
    { ArgType::text, false, R"({"v":""})", R"("")", nullptr },
    { ArgType::text, false, R"({"v":5})", nullptr, "invalid type: integer `5`, expected a string" },
    { ArgType::text, false, R"({"v":null})", nullptr, "invalid type: null, expected a string" },
    { ArgType::text, false, R"({})", nullptr, "command probe missing required key v" },
    { ArgType::boolean, false, R"({"v":false})", "false", nullptr },
    { ArgType::boolean, false, R"({"v":"true"})", nullptr,
        "invalid type: string \"true\", expected a boolean" },
    { ArgType::boolean, false, R"({"v":1})", nullptr,
        "invalid type: integer `1`, expected a boolean" },
    { ArgType::number, false, R"({"v":3})", "3.0", nullptr },
    { ArgType::number, false, R"({"v":-2.5})", "-2.5", nullptr },
    { ArgType::number, false, R"({"v":"1"})", nullptr,
        "invalid type: string \"1\", expected a number" },
    { ArgType::uint32, false, R"({"v":0})", "0", nullptr },
    { ArgType::uint32, false, R"({"v":4294967295})", "4294967295", nullptr },
    { ArgType::uint32, false, R"({"v":4294967296})", nullptr,
        "invalid value: integer `4294967296`, expected an integer from 0 to 4294967295" },
    { ArgType::uint32, false, R"({"v":-1})", nullptr,
        "invalid value: integer `-1`, expected an integer from 0 to 4294967295" },
    { ArgType::uint32, false, R"({"v":3.5})", nullptr,
        "invalid type: floating point `3.5`, expected an integer from 0 to 4294967295" },
    // The front-end never writes 1.0 for an integer, so a fraction part is a mistake.
    { ArgType::uint32, false, R"({"v":1.0})", nullptr,
        "invalid type: floating point `1.0`, expected an integer from 0 to 4294967295" },
    { ArgType::uint32, false, R"({"v":"3"})", nullptr,
        "invalid type: string \"3\", expected an integer from 0 to 4294967295" },
    { ArgType::uint64, false, R"({"v":18446744073709551615})", "18446744073709551615", nullptr },
    { ArgType::uint64, false, R"({"v":18446744073709551616})", nullptr,
        "invalid type: floating point `1.8446744073709552e+19`, expected an integer from 0 to "
        "18446744073709551615" },
    { ArgType::uint64, false, R"({"v":-5})", nullptr,
        "invalid value: integer `-5`, expected an integer from 0 to 18446744073709551615" },
    { ArgType::int32, false, R"({"v":-2147483648})", "-2147483648", nullptr },
    { ArgType::int32, false, R"({"v":2147483647})", "2147483647", nullptr },
    { ArgType::int32, false, R"({"v":-2147483649})", nullptr,
        "invalid value: integer `-2147483649`, expected an integer from -2147483648 to "
        "2147483647" },
    { ArgType::int32, false, R"({"v":2147483648})", nullptr,
        "invalid value: integer `2147483648`, expected an integer from -2147483648 to "
        "2147483647" },
    { ArgType::int64, false, R"({"v":-9223372036854775808})", "-9223372036854775808", nullptr },
    { ArgType::int64, false, R"({"v":9223372036854775807})", "9223372036854775807", nullptr },
    { ArgType::int64, false, R"({"v":9223372036854775808})", nullptr,
        "invalid value: integer `9223372036854775808`, expected an integer from "
        "-9223372036854775808 to 9223372036854775807" },
    { ArgType::int64, false, R"({"v":0.5})", nullptr,
        "invalid type: floating point `0.5`, expected an integer from -9223372036854775808 to "
        "9223372036854775807" },
    // JSON takes anything present, null included, but must be present.
    { ArgType::json, false, R"({"v":null})", "null", nullptr },
    { ArgType::json, false, R"({"v":{"a":[1]}})", R"({"a":[1]})", nullptr },
    { ArgType::json, false, R"({})", nullptr, "command probe missing required key v" },
    { ArgType::text_list, false, R"({"v":["a","b"]})", R"(["a","b"])", nullptr },
    { ArgType::text_list, false, R"({"v":[]})", "[]", nullptr },
    { ArgType::text_list, false, R"({"v":["a",1]})", nullptr,
        "invalid type: integer `1`, expected a string at index 1" },
    { ArgType::text_list, false, R"({"v":"a"})", nullptr,
        "invalid type: string \"a\", expected a list of strings" },
    { ArgType::uint64_list, false, R"({"v":[1,18446744073709551615]})", "[1,18446744073709551615]",
        nullptr },
    { ArgType::uint64_list, false, R"({"v":[1,-1]})", nullptr,
        "invalid value: integer `-1`, expected an integer from 0 to 18446744073709551615 at "
        "index 1" },
    { ArgType::channel, false, R"({"v":{"__channel":7}})", R"({"__channel":7})", nullptr },
    { ArgType::channel, false, R"({"v":{"id":7}})", nullptr,
        "invalid type: map, expected a channel" },
    { ArgType::channel, false, R"({"v":7})", nullptr,
        "invalid type: integer `7`, expected a channel" },
    // Optional: absent and null both mean none, anything else must be valid.
    { ArgType::uint32, true, R"({})", "null", nullptr },
    { ArgType::uint32, true, R"({"v":null})", "null", nullptr },
    { ArgType::uint32, true, R"({"v":-1})", nullptr,
        "invalid value: integer `-1`, expected an integer from 0 to 4294967295" },
    { ArgType::text, true, R"({"v":false})", nullptr,
        "invalid type: boolean `false`, expected a string" },
    { ArgType::json, true, R"({"v":null})", "null", nullptr },
    { ArgType::json, true, R"({})", "null", nullptr },
    // A long text is quoted up to its 40th character, never cut inside one.
    { ArgType::boolean, false, R"({"v":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa€€"})", nullptr,
        "invalid type: string \"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa€\"…, expected a boolean" },
    { ArgType::boolean, false, R"({"v":"€€€€€€€€€€€€€€€€€€€€€€€€€€€€€€€€€€€€€€€€"})", nullptr,
        "invalid type: string \"€€€€€€€€€€€€€€€€€€€€€€€€€€€€€€€€€€€€€€€€\", expected a boolean" },
    { ArgType::uint32, false, R"({"v":"€€€€€€€€€€€€€€€€€€€€€€€€€€€€€€€€€€€€€€€€😀"})", nullptr,
        "invalid type: string \"€€€€€€€€€€€€€€€€€€€€€€€€€€€€€€€€€€€€€€€€\"…, expected an integer "
        "from 0 to 4294967295" },
    { ArgType::uint64_list, false, R"({"v":[1,"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa😀😀"]})",
        nullptr,
        "invalid type: string \"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa😀\"…, expected an integer "
        "from 0 to "
        "18446744073709551615 at index 1" },
    // A payload that is not an object has no keys.
    { ArgType::text, true, R"([1])", "null", nullptr },
    { ArgType::text, false, R"([1])", nullptr, "command probe missing required key v" },
};

} // namespace

// Runs each row against a command made up on the spot, so the types are tested without depending
// on which catalogue commands happen to use them.
TEST(ArgumentReader, EveryTypeAsTheTableSays)
{
    for (const TypeCase &c : k_cases) {
        // Names the failing row by type and payload, with a question mark for an optional
        // argument, as in "uint32? {}".
        SCOPED_TRACE(std::string(arg_type_name(c.type)) + (c.optional ? "? " : " ") + c.payload);
        // read_args works from the row it is given, so "probe" need not be in the catalogue. The
        // name matters all the same: the expected messages quote it.
        const CommandRow opts { "probe", Runs::task, { { "v", c.type, c.optional } }, "test" };
        const auto r = read_args(opts, json::parse(c.payload));
        if (c.expect) {
            // Fatal, because the value is read on the next line. On failure it prints the refusal
            // that was not expected.
            ASSERT_TRUE(r.ok()) << r.error();
            // at() also demands that the key is there: an absent optional must come back as an
            // explicit null, not as a missing key.
            EXPECT_EQ(r->at("v").dump(), json::parse(c.expect).dump());
            // Numbers keep their type's kind: a float for number, never one for integers.
            if (c.type == ArgType::number) {
                // A payload of 3 must be stored as 3.0, so later readers meet one kind only for
                // this type.
                EXPECT_TRUE(r->at("v").is_number_float());
            } else if (c.type != ArgType::json) {
                // The json type is left out because its value is passed on as it came and may
                // rightly be a float.
                EXPECT_FALSE(r->at("v").is_number_float());
            }
        } else {
            ASSERT_FALSE(r.ok());
            // The whole message is compared, so a change of wording in read_args has to be made in
            // the table too. For a missing "v" it reads: invalid args `v` for command `probe`:
            // command probe missing required key v.
            EXPECT_EQ(r.error(), std::string("invalid args `v` for command `probe`: ") + c.detail);
        }
    }
}

// Reads real commands, where several arguments meet. Arguments are checked in the row's order and
// the first failure is reported: tab_navigate with {"id":"x"} has both a bad id and no url, and
// the message is about the id.
TEST(ArgumentReader, CatalogueCommandsReadInOrder)
{
    struct Case
    {
        const char *command;
        const char *payload;
        // With ok set this is JSON text and is parsed before comparing; otherwise it is compared
        // as plain text, prefix included.
        const char *expect; // the read object, or the whole message
        bool ok;
    };
    const Case cases[] = {
        { "tab_create", "{}", R"({"url":null,"active":null,"resolve":null,"opener":null})", true },
        { "tab_close", R"({"id":"3"})",
            "invalid args `id` for command `tab_close`: invalid type: string \"3\", expected an "
            "integer from 0 to 4294967295",
            false },
        { "tab_close", R"({"id":-1})",
            "invalid args `id` for command `tab_close`: invalid value: integer `-1`, expected an "
            "integer from 0 to 4294967295",
            false },
        { "tab_close", R"({"id":3.5})",
            "invalid args `id` for command `tab_close`: invalid type: floating point `3.5`, "
            "expected an integer from 0 to 4294967295",
            false },
        { "tab_navigate", R"({"id":2})",
            "invalid args `url` for command `tab_navigate`: command tab_navigate missing "
            "required key url",
            false },
        // The first argument that fails wins.
        { "tab_navigate", R"({"id":"x"})",
            "invalid args `id` for command `tab_navigate`: invalid type: string \"x\", expected "
            "an integer from 0 to 4294967295",
            false },
        { "view_bounds", R"({"x":1,"y":2,"width":300,"height":200})",
            R"({"x":1.0,"y":2.0,"width":300.0,"height":200.0,"seq":null})", true },
        { "history_list", R"({"before":null})",
            R"({"query":null,"before":null,"since":null,"limit":null})", true },
        { "settings_update", R"({"patch":null})", R"({"patch":null})", true },
        { "settings_update", "{}",
            "invalid args `patch` for command `settings_update`: command settings_update "
            "missing required key patch",
            false },
        { "password_delete", R"({"id":null,"never":null})", R"({"id":null,"never":null})", true },
        // Keys the command does not read are ignored, and dropped.
        { "tab_close", R"({"id":4,"extra":true,"ID":"x"})", R"({"id":4})", true },
        { "e2e_finish", R"({"code":-3,"report":"{}"})", R"({"code":-3,"report":"{}"})", true },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.command) + " " + c.payload);
        // A null here means a command was renamed or removed from the catalogue while its row
        // stayed in this table.
        const CommandRow *opts = find_command(c.command);
        ASSERT_NE(opts, nullptr);
        const auto r = read_args(*opts, json::parse(c.payload));
        // Fatal, since the branches below may only touch the value or the error that is really
        // there. The output shows whichever of the two came back.
        ASSERT_EQ(r.ok(), c.ok) << (r.ok() ? r->dump() : r.error());
        if (c.ok)
            EXPECT_EQ(r->dump(), json::parse(c.expect).dump());
        else
            EXPECT_EQ(r.error(), c.expect);
    }
}

// A payload is either JSON or raw bytes, and a command takes the kind its row declares. This tries
// both mismatches as well as the matching case.
TEST(ArgumentReader, RawBodyAgainstJsonArguments)
{
    // A binary value is a kind of its own in the JSON library, not an array of numbers, and that
    // is how read_args can tell the two payloads apart.
    const json bytes = json::binary({ 0, 0, 128, 63 });
    const CommandRow *voice = find_command("voice_audio");
    ASSERT_NE(voice, nullptr);
    auto r = read_args(*voice, bytes);
    ASSERT_TRUE(r.ok());
    // The body is handed on whole, not wrapped in an object under a key, so code that handles this
    // command must not look it up by name.
    EXPECT_EQ(*r, bytes);
    // The reverse mismatch: an empty object does not stand for an empty body.
    EXPECT_FALSE(read_args(*voice, json::object()).ok());

    // A JSON argument read from a bytes call, optional or not.
    for (const char *cmd : { "tab_close", "tab_create" }) {
        // tab_close starts with a required id and tab_create with an optional url. Even the
        // optional one is refused, because bytes are not the same as an object that lacks the key.
        const CommandRow *opts = find_command(cmd);
        // The refusal names the first argument of the row, since checking stops there. front()
        // needs a command that has arguments, as both of these do.
        const auto key = std::string(opts->args.front().key);
        auto refused = read_args(*opts, bytes);
        ASSERT_FALSE(refused.ok());
        EXPECT_EQ(refused.error(),
            "invalid args `" + key + "` for command `" + cmd + "`: command " + cmd
                + " expected a value for key " + key + " but the IPC call used a bytes payload");
    }
    // A command without arguments does not care.
    EXPECT_TRUE(read_args(*find_command("tab_list"), bytes).ok());
}

// Guards the table as a whole: unique names, lookup that finds each row, and the number of
// commands for each owner and for the main run mode.
TEST(Catalogue, NamesRunsAndOwners)
{
    const auto all = catalogue();
    // The owner counts below add up to this number, so a new command changes both, and the count
    // of main commands too if it runs there.
    EXPECT_EQ(all.size(), 114u);
    std::size_t main = 0;
    std::map<std::string_view, int> owners;
    std::set<std::string_view> names;
    for (const CommandRow &c : all) {
        // insert() reports false in second when the name is already in the set, which is how a
        // duplicate shows.
        EXPECT_TRUE(names.insert(c.name).second) << c.name;
        // Each name must have 7 to 24 characters. A command outside that range fails here even if
        // nothing else is wrong with it.
        EXPECT_GE(c.name.size(), 7u) << c.name;
        EXPECT_LE(c.name.size(), 24u) << c.name;
        // The comparison adds 1 for a command that runs on main and 0 for any other.
        main += c.runs == Runs::main;
        owners[c.owner]++;
        // Compares addresses, not contents: catalogue() and find_command must both point into the
        // same table. A lookup that landed on a different row with the same name would fail as
        // well.
        EXPECT_EQ(find_command(c.name), &c);
        for (const ArgRow &a : c.args) {
            // A raw body takes up the whole payload, so no object is left in which a second
            // argument could have a key.
            if (a.type == ArgType::raw_body) {
                EXPECT_EQ(c.args.size(), 1u) << c.name;
            }
        }
    }
    EXPECT_EQ(main, 15u);
    const std::map<std::string_view, int> expected = { { "shell", 20 }, { "settings", 9 },
        { "history", 10 }, { "tabs", 15 }, { "agent", 10 }, { "infra", 20 }, { "services", 6 },
        { "messenger", 1 }, { "speech", 14 }, { "studio", 9 } };
    // Comparing whole maps also catches an owner that is misspelled or new, since it would add an
    // entry of its own.
    EXPECT_EQ(owners, expected);

    // Lookup is exact: a different case, a missing last letter, a trailing space and the empty
    // string must each give null rather than the nearest name.
    for (const char *miss : { "Tab_list", "tab_lis", "tab_list ", "", "ui_read",
             "mirelo_notification_opn", "mirelo_notification_open_" })
        EXPECT_EQ(find_command(miss), nullptr) << miss;
}
