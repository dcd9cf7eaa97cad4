/*
 * Fixes the text form of the settings record in both directions. The writer is compared with
 * golden files and its output is read back; the reader is given texts it must refuse, texts where
 * only the voice part is lost, and odd values it must hand on unchanged. The repair of such values
 * is not part of reading, so a parsed record can hold a theme or a step count that the program
 * does not offer. The value form is checked last, because it carries the API key and the file text
 * does not.
 */
#include <QFile>

#include <gtest/gtest.h>

#include "settings/settings_record.h"

using namespace velok;
using settings::Settings;

namespace {

// Needs VELOK_SOURCE_DIR in the environment; without it the path starts at "/tests" and does not
// lead to the source tree. A file that does not open fails the test through EXPECT and yields
// empty bytes, since ASSERT cannot be used in a function that returns a value.
QByteArray golden(const char *name)
{
    QFile f(qEnvironmentVariable("VELOK_SOURCE_DIR") + "/tests/settings/data/" + name);
    // Opened without text mode, so line ends reach the comparison as they are on disk.
    EXPECT_TRUE(f.open(QIODevice::ReadOnly)) << name;
    return f.readAll();
}

// A record whose values strain the writer: line break, quotes, tab, control character, backslash
// and letters outside ASCII in the strings, and an empty list where the default has an entry.
Settings changed_settings()
{
    Settings s;
    s.llm_base_url = "https://api.example/v1/";
    s.llm_model = "line\nbreak \"quoted\" café";
    s.llm_api_key = "sk-never-in-the-file";
    // A whole number on purpose: it has to be written with its ".0".
    s.llm_temperature = 1.0;
    // Above 2147483647, the largest signed 32-bit value, and below 4294967295, so it is right only
    // when handled as unsigned.
    s.agent_max_steps = 4000000000u;
    s.infra_mcp_url = "tab\there\x1f\\";
    s.search_engine = "google";
    s.sidebar_open = false;
    s.translate_target = "de";
    s.noise_suppression = false;
    s.save_passwords = false;
    s.last_version = "0.4.0";
    s.theme = "dark";
    s.accent = "#2f6fed";
    s.tab_style = "pill";
    s.chrome_style = "accent";
    s.newtab_bg = "dots";
    s.language = "ja";
    s.pinned_services = {};
    s.services_open = true;
    s.auto_update = false;
    s.welcome_done = true;
    s.studio_home = "/home/ю/studio";
    s.toolbar = { "left", { "back", "|", "reload" }, { "history" }, {} };
    return s;
}

std::string with(const std::string &members)
{
    return "{" + members + "}";
}

} // namespace

TEST(SettingsFile, TextMatchesTheGoldenFilesByteForByte)
{
    EXPECT_EQ(settings::settings_file_text(Settings {}), golden("settings-defaults.json"));
    EXPECT_EQ(settings::settings_file_text(changed_settings()), golden("settings-changed.json"));
}

TEST(SettingsFile, WrittenTextReadsBackWithoutTheKey)
{
    // Taken by value, because the items of an initializer list are const and the key is cleared
    // below.
    for (Settings s : { Settings {}, changed_settings() }) {
        const QByteArray text = settings::settings_file_text(s);
        auto back = settings::parse_settings(text.toStdString());
        ASSERT_TRUE(back.ok()) << back.error();
        // The text leaves the key out, so it has to go from the expected record before the two are
        // compared as a whole.
        s.llm_api_key.clear();
        EXPECT_EQ(*back, s);
    }
}

TEST(SettingsFile, StrictReaderRefusals)
{
    // Whole numbers are judged by spelling as well as by value: 25.0 and 2.5e1 are refused
    // although both are whole. 4294967296 is one more than 32 bits hold, the longer number does
    // not fit 64 bits either, and 1e400 is beyond a double.
    const char *refused[] = {
        "", "[]", "\"settings\"", "null",
        "\xEF\xBB\xBF{}", // byte-order mark
        "{} x", "{},",
        "{\"theme\": \"dark\",}", // trailing comma
        "{/* note */}", "{\"language\": \"de\", \"language\": \"fr\"}",
        "{\"toolbar\": {\"layout\": [], \"layout\": []}}",
        "{\"unknown\": {\"a\": 1, \"a\": 2}}", // duplicates inside a skipped value too
        "{\"unknown\": [1,}", // a skipped value must still be JSON
        "{\"llmModel\": null}", "{\"llmModel\": 5}", "{\"sidebarOpen\": \"true\"}",
        "{\"sidebarOpen\": 1}", "{\"agentMaxSteps\": 25.0}", "{\"agentMaxSteps\": 2.5e1}",
        "{\"agentMaxSteps\": -1}", "{\"agentMaxSteps\": 4294967296}",
        "{\"agentMaxSteps\": 184467440737095516160}", "{\"llmTemperature\": 1e400}",
        "{\"llmTemperature\": \"0.3\"}", "{\"pinnedServices\": [\"mail\", 5]}",
        "{\"pinnedServices\": \"mail\"}", "{\"toolbar\": []}", "{\"toolbar\": {\"hidden\": [1]}}",
        "{\"toolbar\": {\"position\": null}}",
        "{\"voice\": {}, \"voice\": {}}", // the record itself given twice
        "{\"llmModel\": \"\xff\"}", // not UTF-8
    };
    for (const char *text : refused)
        EXPECT_FALSE(settings::parse_settings(text).ok()) << text;
}

TEST(SettingsFile, ABadVoiceValueCostsOnlyTheVoiceRecord)
{
    // The voice subsystem reads its own record; a voice value of another kind leaves the other
    // settings as the file has them.
    for (const char *voice : { "5", "null", "\"fast\"", "true" }) {
        // The voice value stands between two other settings, so the test sees that both the one
        // before it and the one after it survive.
        auto s = settings::parse_settings(
            std::string("{\"language\": \"de\", \"voice\": ") + voice + ", \"theme\": \"dark\"}");
        ASSERT_TRUE(s.ok()) << voice;
        EXPECT_EQ(s->language, "de") << voice;
        EXPECT_EQ(s->theme, "dark") << voice;
        EXPECT_EQ(s->voice, velok::json::object()) << voice;
    }
    // A voice field given twice is dropped (its default stands); in a voice map the later entry
    // stands. The other settings stay as the file has them.
    auto twice = settings::parse_settings(R"({"language": "de", "voice": {"mode": "a",
        "speed": 1.5, "mode": "b", "voices": {"de": "vits-piper-x", "de": "vits-piper-y"}},
        "theme": "dark"})");
    ASSERT_TRUE(twice.ok()) << twice.error();
    EXPECT_EQ(twice->language, "de");
    EXPECT_EQ(twice->theme, "dark");
    // Neither "a" nor "b" is left of the mode, while the inner map keeps its second entry for
    // "de".
    EXPECT_EQ(twice->voice.dump(), R"({"speed":1.5,"voices":{"de":"vits-piper-y"}})");
    // Outside the voice record a member given twice still refuses the file.
    EXPECT_FALSE(settings::parse_settings(R"({"voice": {}, "theme": "a", "theme": "b"})").ok());

    // The array form of the record is kept for the voice reader.
    auto array = settings::parse_settings("{\"voice\": [\"en\", \"de\"]}");
    ASSERT_TRUE(array.ok());
    // Two plain strings in braces make an array, not an object with one member. The outer
    // parentheses keep the comma from splitting the macro's arguments.
    EXPECT_EQ(array->voice, (velok::json { "en", "de" }));
}

TEST(SettingsFile, ReaderTakesValuesAsTheyStand)
{
    auto empty = settings::parse_settings("{}");
    ASSERT_TRUE(empty.ok());
    // A file without these three members does not read as the defaults: both migration flags come
    // out false, so that loading still migrates the file, and the welcome counts as done.
    Settings expected;
    expected.search_migrated = false;
    expected.llm_migrated = false;
    expected.welcome_done = true;
    EXPECT_EQ(*empty, expected);

    // Nothing is clamped or replaced here: 0 steps, a temperature of -5 and an unknown theme,
    // engine or toolbar position come back as written. 4294967295 is the largest step count that
    // is read.
    const struct
    {
        std::string text;
        std::function<bool(const Settings &)> holds;
    } cases[] = {
        { with("\"welcomeDone\": false"), [](auto &s) { return !s.welcome_done; } },
        { with("\"agentMaxSteps\": 0"), [](auto &s) { return s.agent_max_steps == 0; } },
        { with("\"agentMaxSteps\": 4294967295"),
            [](auto &s) { return s.agent_max_steps == 4294967295u; } },
        { with("\"llmTemperature\": 1"), [](auto &s) { return s.llm_temperature == 1.0; } },
        { with("\"llmTemperature\": -5"), [](auto &s) { return s.llm_temperature == -5.0; } },
        { with("\"theme\": \"tinted\""), [](auto &s) { return s.theme == "tinted"; } },
        { with("\"searchEngine\": \"altavista\""),
            [](auto &s) { return s.search_engine == "altavista"; } },
        { with("\"clearApiKey\": true, \"x\": [1, {\"y\": null}]"),
            [](auto &s) {
                // Members the reader does not know, clearApiKey among them, leave the same record
                // as "{}" does.
                return s == [] {
                    Settings d;
                    d.search_migrated = d.llm_migrated = false;
                    d.welcome_done = true;
                    return d;
                }();
            } },
        { with("\"toolbar\": {\"position\": \"up\", \"extra\": 1}"),
            [](auto &s) { return s.toolbar.position == "up" && s.toolbar.layout.empty(); } },
        { with("\"llmApiKey\": \"sk-old\""), [](auto &s) { return s.llm_api_key == "sk-old"; } },
        { with("\"language\": \"de\"") + " \n\r\t ", [](auto &s) { return s.language == "de"; } },
        { with("\"pinnedServices\": []"), [](auto &s) { return s.pinned_services.empty(); } },
        { with("\"voice\": {\"mode\": \"quality\"}"),
            [](auto &s) {
                return s.voice == velok::json { { "mode", "quality" } };
            } },
    };
    for (const auto &c : cases) {
        auto s = settings::parse_settings(c.text);
        // The message is built only when the check fails, so error() is not asked of a good
        // result.
        ASSERT_TRUE(s.ok()) << c.text << ": " << s.error();
        EXPECT_TRUE(c.holds(*s)) << c.text;
    }
}

TEST(SettingsFile, TemperatureOfOneIsWrittenAsOnePointZero)
{
    auto s = settings::parse_settings("{\"llmTemperature\": 1}");
    ASSERT_TRUE(s.ok());
    // The line break and the two blanks are part of the search, so the layout of the line is
    // checked along with the number.
    EXPECT_TRUE(settings::settings_file_text(*s).contains("\n  \"llmTemperature\": 1.0,\n"));
}

TEST(SettingsFile, ValueFormCarriesTheKey)
{
    Settings s;
    s.llm_api_key = "sk-1";
    const auto v = settings::settings_to_value(s);
    // A new field in the record raises this count.
    EXPECT_EQ(v.size(), 28u);
    EXPECT_EQ(v["llmApiKey"], "sk-1");
    EXPECT_EQ(v["toolbar"].size(), 4u);
}
