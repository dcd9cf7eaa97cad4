/*
 * Feeds literal values to the studio's rule functions and compares what they return, with no
 * process, network or event loop involved. The tests share no state, so each runs alone and in any
 * order. Boundary values come in pairs, the last one accepted next to the first one refused, so
 * moving a limit by one breaks a test. Several expected strings are compared whole, which means a
 * change of wording fails here too.
 */
#include <QCryptographicHash>

#include <gtest/gtest.h>

#include "studio/studio_look.h"
#include "studio/studio_rules.h"

using namespace velok;
using namespace velok::studio;

// The keys are compared as a sequence, so adding, dropping or moving one fails. The expected order
// is not alphabetical, which requires a json type that keeps insertion order.
TEST(StudioStatus, AllFifteenKeysInOrder)
{
    StatusParts p;
    p.url = QStringLiteral("http://127.0.0.1:8888");
    p.home = QStringLiteral("/h");
    p.free_gb = 7;
    p.log = { "a", "b" };
    const json s = status_json(p);
    std::vector<std::string> keys;
    for (auto it = s.begin(); it != s.end(); ++it)
        keys.push_back(it.key());
    EXPECT_EQ(keys,
        (std::vector<std::string> { "available", "installed", "home", "custom", "freeGb", "needGb",
            "running", "ours", "installing", "starting", "url", "api", "agent", "keySaved",
            "log" }));
    EXPECT_EQ(s["api"], "http://127.0.0.1:8888/v1");
    EXPECT_EQ(s["needGb"], 20);
    EXPECT_EQ(s["freeGb"], 7);
    EXPECT_EQ(s["log"], json::array({ "a", "b" }));
    // Unset optionals read as JSON null, not as an empty string or 0.
    p.home.reset();
    p.free_gb.reset();
    EXPECT_TRUE(status_json(p)["home"].is_null());
    EXPECT_TRUE(status_json(p)["freeGb"].is_null());
}

TEST(StudioStatus, TheAgentUsesTheStudioOnlyOnItsExactApi)
{
    const QString url = QStringLiteral("http://127.0.0.1:8888");
    EXPECT_TRUE(agent_uses_studio("http://127.0.0.1:8888/v1", url));
    EXPECT_TRUE(agent_uses_studio("http://127.0.0.1:8888/v1///", url));
    // Trailing slashes are ignored, however many, but a trailing blank is not: nothing is trimmed
    // here, unlike in is_studio_api with its last argument true.
    EXPECT_FALSE(agent_uses_studio("http://127.0.0.1:8888/v1 ", url));
    EXPECT_FALSE(agent_uses_studio("http://127.0.0.1:8888/v1/chat", url));
}

TEST(StudioKey, FormAndPrefix)
{
    EXPECT_TRUE(check_key_form("sk-"));
    EXPECT_TRUE(check_key_form("sk-unsloth-abc"));
    // The prefix is case-sensitive. The last entry is 3 + 510 = 513 bytes, one more than the
    // longest key accepted below (3 + 509 = 512), and gets the same message as a wrong prefix.
    for (const std::string &bad : { std::string("sk"), std::string("SK-abc"), std::string("pk-1"),
             std::string("sk-") + std::string(510, 'a') }) {
        auto r = check_key_form(bad);
        ASSERT_FALSE(r) << bad;
        EXPECT_EQ(r.error(), "Ключ студии начинается с sk-unsloth-");
    }
    EXPECT_TRUE(check_key_form("sk-" + std::string(509, 'a')));
}

TEST(StudioKey, ModelsLoadedFirstThenByBytes)
{
    // Only a boolean true counts as loaded, so "B" with "yes" sorts among the others. The numeric
    // id and the bare string are skipped, while the repeated "a" stays twice. Within a group the
    // bytes decide: "B" (0x42) comes before "b" (0x62).
    const json reply = json::parse(R"({"data": [{"id": "b"}, {"id": "a", "loaded": true},
        {"id": "c", "loaded": false}, {"id": 5, "loaded": true}, {"id": "B", "loaded": "yes"},
        {"id": "a", "loaded": true}, "x"]})");
    EXPECT_EQ(model_ids_from_reply(reply), (std::vector<std::string> { "a", "a", "B", "b", "c" }));
    // A reply whose data is missing or is not an array gives an empty list, not an error.
    EXPECT_TRUE(model_ids_from_reply(json::parse(R"({"object": "list"})")).empty());
    EXPECT_TRUE(model_ids_from_reply(json::parse(R"({"data": {}})")).empty());
}

TEST(StudioKey, BaseUrlMatching)
{
    const QString url = QStringLiteral("http://127.0.0.1:8888");
    // The last argument turns on trimming. Blanks must go before slashes: here the slashes only
    // become trailing once the blank and newline after them are removed.
    EXPECT_TRUE(is_studio_api("  http://127.0.0.1:8888/v1// \n", url, true));
    EXPECT_FALSE(is_studio_api("  http://127.0.0.1:8888/v1", url, false));
    EXPECT_TRUE(is_studio_api("http://127.0.0.1:8888/v1/", url, false));
    EXPECT_FALSE(is_studio_api("http://127.0.0.1:8888/v1/models", url, true));
    EXPECT_FALSE(is_studio_api("HTTP://127.0.0.1:8888/v1", url, true));
    EXPECT_EQ(status_with_reason(404), "404 Not Found");
    EXPECT_EQ(status_with_reason(203), "203 Non-Authoritative Information");
    EXPECT_EQ(status_with_reason(599), "599 <unknown status code>");
}

TEST(StudioInstaller, ExitCodesFoldersAndDigests)
{
    EXPECT_EQ(exit_code_text(1), "exit code: 1");
    // As an int this value is negative (-1073741819). Its 32 bits are shown in hex, while a small
    // code such as 1 stays decimal.
    EXPECT_EQ(exit_code_text(int(0xC0000005u)), "exit code: 0xc0000005");
    EXPECT_EQ(signal_text(9), "signal: 9");

    // The folder name is added unless the path already ends in it. A match ignores a trailing
    // slash and keeps the user's spelling, and the root must not produce a double slash.
    EXPECT_EQ(studio_folder_for(QStringLiteral("/d/Models")), QStringLiteral("/d/Models/Unsloth"));
    EXPECT_EQ(studio_folder_for(QStringLiteral("/d/UNSLOTH/")), QStringLiteral("/d/UNSLOTH"));
    EXPECT_EQ(studio_folder_for(QStringLiteral("/")), QStringLiteral("/Unsloth"));
    // Only ASCII letters compare without case.
    EXPECT_EQ(
        studio_folder_for(QStringLiteral("/d/UNſLOTH")), QStringLiteral("/d/UNſLOTH/Unsloth"));

    const QByteArray body = "echo hi\n";
    // toHex gives lower case, so the upper-case copy proves that the comparison ignores case.
    const std::string hex = QCryptographicHash::hash(body, QCryptographicHash::Sha256)
                                .toHex()
                                .toUpper()
                                .toStdString();
    EXPECT_TRUE(digest_matches(body, hex));
    EXPECT_FALSE(digest_matches(body + " ", hex));
    EXPECT_FALSE(digest_matches(body, ""));
    EXPECT_FALSE(digest_matches(body, hex.substr(1)));
    // The length is right at 64, so only the non-hex "g" can cause the refusal.
    EXPECT_FALSE(is_sha256_hex(std::string(63, 'a') + "g"));
}

TEST(StudioLook, VariablesForEveryPlainColour)
{
    json look = { { "accent", "rgb(232, 87, 42)" }, { "onAccent", "#fff" }, { "bg", "#101010" },
        { "surface", "rgba(0, 0, 0, 0.5)" }, { "surface2", "hsl(10 20% 30% / .5)" },
        { "text", "white" }, { "muted", "gray" }, { "border", "#333" }, { "dark", true } };
    const std::string css = studio_look_css(look);
    // Two of the 28 lines are the selector and the closing brace, which leaves 26 variables for
    // the eight colours. "dark" adds none.
    EXPECT_EQ(std::count(css.begin(), css.end(), '\n'), 28);
    // A search by rfind from position 0 can match only at the start, so this is a prefix check.
    EXPECT_EQ(css.rfind(":root:root, :root:root.dark, :root:root[data-palette] {\n"
                        "  --primary: rgb(232, 87, 42) !important;\n",
                  0),
        0u);
    EXPECT_EQ(look_mode(look), "dark");

    // Three colours drop out: one missing, one of 65 characters, and one whose text would close
    // the block and open a rule of its own. They take 8 variables with them, 26 - 8 = 18. The
    // 64-character text is still within the limit.
    look.erase("accent");
    look["muted"] = std::string(65, 'a');
    look["border"] = "red;}body{color:red";
    look["text"] = std::string(64, 'a');
    const std::string fewer = studio_look_css(look);
    EXPECT_EQ(std::count(fewer.begin(), fewer.end(), '\n'), 2 + 18);
    EXPECT_NE(fewer.find("{\n  --primary-foreground: #fff !important;"), std::string::npos);
    EXPECT_EQ(fewer.find("muted-foreground"), std::string::npos);
    EXPECT_EQ(fewer.find("border-base"), std::string::npos);

    // Only a boolean true selects dark; the string "true" and values that are not objects fall
    // back to light.
    for (const json &light :
        { json(nullptr), json("x"), json { { "dark", "true" } }, json { { "dark", false } } })
        EXPECT_EQ(look_mode(light), "light");
    EXPECT_EQ(studio_look_css(json::array()),
        ":root:root, :root:root.dark, :root:root[data-palette] {\n}\n");
}
