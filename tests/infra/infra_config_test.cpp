/*
 * Covers the infrastructure configuration from its text to what the program derives from it. The
 * parser tests feed JSON through parse_infra_config and check the cleaned host, the field errors
 * and the tolerated syntax. The later tests skip the parser and build an InfraState directly, then
 * ask for host membership, start page, service addresses and the status object. A state without a
 * configuration is a valid input there and gives false, empty or null answers.
 */
#include <gtest/gtest.h>

#include "infra/infra_config.h"

using namespace velok;
using namespace velok::infra;

namespace {

// The host is inserted as raw JSON, so callers supply its quotes themselves; the other required
// fields are filled in so that only the host can fail.
std::string config_with_host(const std::string &host_json)
{
    return R"({"host": )" + host_json + R"(, "hash": "h", "client_id": "c", "client_secret": "s"})";
}

// Stores the host unchecked, which lets a test use values such as an empty host that
// parse_infra_config would refuse.
InfraState configured(const std::string &host, const std::string &start_url = {})
{
    InfraState state;
    state.config = InfraConfig { host, "hash-1", "cid", "secret", start_url };
    return state;
}

} // namespace

TEST(InfraConfig, HostsAreReducedToBareLowerCaseNamesOrRefused)
{
    struct Case
    {
        const char *host_json;
        const char *host; // null: refused with the host error
    };
    const Case cases[] = {
        { R"("  https://Corp.Example/path/x ")", "corp.example" },
        { R"("http://corp.example")", "corp.example" },
        { R"("corp.example")", "corp.example" },
        { R"("sub.corp-1.example")", "sub.corp-1.example" },
        { R"("127.0.0.1")", "127.0.0.1" },
        { R"("пример.рф")", "xn--e1afmkfd.xn--p1ai" },
        { R"("corp.example:8443")", nullptr },
        { R"("a@b.example")", nullptr },
        { R"("corp.example?x=1")", nullptr },
        { R"("corp.example#frag")", nullptr },
        { R"("HTTPS://corp.example")", nullptr }, // only the lower-case prefixes are removed
        { R"("https://")", nullptr },
        { R"("corp..example")", nullptr },
        { R"("corp.example.")", nullptr },
        { R"(".corp.example")", nullptr },
        { R"("corp example")", nullptr },
        { R"("corp_x.example")", nullptr },
    };
    for (const Case &c : cases) {
        auto parsed = parse_infra_config(config_with_host(c.host_json));
        if (c.host) {
            ASSERT_TRUE(parsed.ok()) << c.host_json << ": " << parsed.error();
            EXPECT_EQ(parsed->host, c.host) << c.host_json;
        } else {
            ASSERT_FALSE(parsed.ok()) << c.host_json << " gave " << parsed->host;
            // Searching backwards from position 0 can match only at the very start, so this is a
            // prefix test; the rest of the message is left open.
            EXPECT_EQ(parsed.error().rfind("Invalid host name: ", 0), 0u) << parsed.error();
        }
    }
}

TEST(InfraConfig, RequiredFieldsAreCheckedInOrder)
{
    struct Case
    {
        const char *text;
        const char *error;
    };
    // The first field that fails is the one reported. In the last row host is blank and client_id
    // and client_secret are missing, yet the message names host. A number or a text of spaces
    // counts as missing.
    const Case cases[] = {
        { "{}", "Missing or empty required field: host" },
        { "[1]", "JSON root is not an object" },
        { R"({"host": "a.b", "hash": 5, "client_id": "c", "client_secret": "s"})",
            "Missing or empty required field: hash" },
        { R"({"host": "a.b", "hash": " ", "client_id": "c", "client_secret": "s"})",
            "Missing or empty required field: hash" },
        { R"({"host": "a.b", "hash": "h", "client_secret": "s"})",
            "Missing or empty required field: client_id" },
        { R"({"host": "a.b", "hash": "h", "client_id": "c", "client_secret": ""})",
            "Missing or empty required field: client_secret" },
        { R"({"host": "  ", "hash": "h"})", "Missing or empty required field: host" },
    };
    for (const Case &c : cases) {
        auto parsed = parse_infra_config(c.text);
        ASSERT_FALSE(parsed.ok()) << c.text;
        EXPECT_EQ(parsed.error(), c.error) << c.text;
    }
    // Empty text fails in the JSON parser, before the field checks, and so gets a different
    // message from "{}".
    auto empty = parse_infra_config("");
    ASSERT_FALSE(empty.ok());
    EXPECT_EQ(empty.error().rfind("Invalid JSON format: ", 0), 0u);
}

TEST(InfraConfig, HandWrittenFilesAreAcceptedAndTrimmed)
{
    // Combines a byte order mark, both comment styles and trailing commas in a list and in the
    // object, all of which standard JSON forbids. The unknown member is ignored.
    const std::string text = "\xEF\xBB\xBF{\n// the test realm\n\"host\": \"corp.example\",\n"
                             "/* block */ \"hash\": \" abc \", \"client_id\": \"cid\",\n"
                             "\"client_secret\": \"sec\", \"start_url\": 7, \"extra\": [1,],\n}";
    auto parsed = parse_infra_config(text);
    ASSERT_TRUE(parsed.ok()) << parsed.error();
    EXPECT_EQ(parsed->hash, "abc");
    EXPECT_EQ(parsed->client_id, "cid");
    EXPECT_EQ(parsed->client_secret, "sec");
    EXPECT_EQ(parsed->start_url, ""); // a number is no start page

    auto with_start = parse_infra_config(
        R"({"host":"a.b","hash":"h","client_id":"c","client_secret":"s","start_url":" x.a.b/p "})");
    ASSERT_TRUE(with_start.ok());
    EXPECT_EQ(with_start->start_url, "x.a.b/p");
}

// The host must match whole or follow a dot, and it is compared as given: capitals or an attached
// port make the answer false, so callers have to pass a bare lower-case name.
TEST(InfraConfig, HostTestIsExactOrASubdomain)
{
    const InfraState state = configured("corp.example");
    struct Case
    {
        const char *host;
        bool infra;
    };
    const Case cases[] = {
        { "corp.example", true },
        { "mail.corp.example", true },
        { "a.b.corp.example", true },
        { "notcorp.example", false },
        { "example", false },
        { "corp.example.org", false },
        { "Corp.Example", false },
        { "mail.corp.example:443", false },
        { "", false },
    };
    for (const Case &c : cases)
        EXPECT_EQ(is_infra_host(state, c.host), c.infra) << c.host;
    // With no configuration, or with an empty host in it, no name belongs to the infrastructure.
    EXPECT_FALSE(is_infra_host(InfraState {}, "corp.example"));
    EXPECT_FALSE(is_infra_host(configured(""), "corp.example"));
}

TEST(InfraConfig, StartPageAndServiceAddresses)
{
    EXPECT_EQ(infra_start_url(configured("c.ex")).value(), "https://pwa.c.ex");
    EXPECT_EQ(
        infra_start_url(configured("c.ex", "portal.c.ex/a")).value(), "https://portal.c.ex/a");
    EXPECT_EQ(infra_start_url(configured("c.ex", "http://x.c.ex")).value(), "http://x.c.ex");
    EXPECT_EQ(infra_start_url(configured("c.ex", "httpbin.c.ex")).value(), "https://httpbin.c.ex");
    EXPECT_EQ(infra_start_url(configured("c.ex", "HTTPS://x")).value(), "https://HTTPS://x");
    EXPECT_FALSE(infra_start_url(InfraState {}));

    // The service id is not always the subdomain: "dashboard" leads to "pwa", while "storage"
    // keeps its name. Ids are case-sensitive, and unknown ones give no address.
    EXPECT_EQ(infra_service_url(configured("c.ex"), "dashboard").value(), "https://pwa.c.ex");
    EXPECT_EQ(infra_service_url(configured("c.ex"), "storage").value(), "https://storage.c.ex");
    EXPECT_FALSE(infra_service_url(configured("c.ex"), "Mail"));
    EXPECT_FALSE(infra_service_url(configured("c.ex"), "files"));
    EXPECT_FALSE(infra_service_url(InfraState {}, "mail"));
}

TEST(InfraConfig, StatusObjectOfTheThreeStates)
{
    const json on = infra_status_json(configured("c.ex"));
    EXPECT_EQ(on["configured"], true);
    EXPECT_TRUE(on["error"].is_null());
    EXPECT_EQ(on["host"], "c.ex");
    EXPECT_EQ(on["startUrl"], "https://pwa.c.ex");
    ASSERT_EQ(on["services"].size(), 8u);
    // Compares one complete entry by position, so reordering the service list breaks this test as
    // well as a change of members.
    EXPECT_EQ(on["services"][1],
        json({ { "id", "mail" }, { "title", "Mail" }, { "prefix", "mail" },
            { "icon", "mirelo_mail.svg" }, { "url", "https://mail.c.ex" } }));

    InfraState broken;
    broken.error = "JSON root is not an object";
    const json off = infra_status_json(broken);
    EXPECT_EQ(off["configured"], false);
    EXPECT_EQ(off["error"], "JSON root is not an object");
    EXPECT_EQ(off["host"], "");
    EXPECT_TRUE(off["startUrl"].is_null());
    ASSERT_EQ(off["services"].size(), 8u);
    // The services are listed even without a usable configuration, but with null addresses, so a
    // reader of this object must check the address and not the length of the list.
    for (const json &s : off["services"])
        EXPECT_TRUE(s["url"].is_null());
    // Position 1 is directly behind the opening brace.
    EXPECT_EQ(off.dump().find("\"configured\""), 1u); // the first member
}
