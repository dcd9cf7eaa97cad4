/*
 * Checks how a JSON patch changes the settings in a store and which view of them comes back. The
 * fixture points a store at a temporary folder and loads the vault key first; the tests then
 * prepare the store, send patches through apply() and compare the returned view, the store or the
 * saved file. The list clean-up and the two read-only JSON forms are called directly. The tables
 * that send patches share one store between their rows, so each row first puts back the state it
 * relies on.
 */
#include <QDir>

#include <gtest/gtest.h>

#include "settings/fake_protection.h"
#include "settings/settings_patch.h"
#include "settings/vault.h"
#include "support/temp_folder.h"

using namespace velok;
using settings::Settings;
using velok::test::FakeProtectionScope;
using velok::test::TempFolder;

namespace {

// Members are built in the order written, so the fake protection is in place before the
// constructor body loads the vault key, and the folder is the last to go.
struct Patch : ::testing::Test
{
    TempFolder t;
    FakeProtectionScope fake;
    settings::SettingsStore store;

    Patch()
    {
        QDir().mkpath(t.file("secure"));
        settings::load_vault_key(t.file("secure"), t.file("vault.log"), {});
        // apply() also saves, so both paths have to lie below the temporary folder.
        store.settings_path = t.file("settings/settings.json");
        store.key_path = t.file("secure/llm-key");
    }
    json apply(const json &patch) { return settings::apply_settings_patch(store, patch); }
};

// Throws when the value is not an array of strings, which the test framework reports as a failure
// of the running test.
std::vector<std::string> strings(const json &a)
{
    return a.get<std::vector<std::string>>();
}

} // namespace

TEST_F(Patch, RulesPerKey)
{
    // A refused value leaves the default, and a step count out of range moves to the nearer bound:
    // 250 becomes 100, -5 becomes 1, 7.9 loses its fraction, and "50" as text leaves 25. The
    // pinned list is filtered item by item: the second mail, the name with a blank, the 5 and the
    // name of 33 characters go, while the empty string stays.
    const struct
    {
        json patch;
        const char *key; // in the view
        json expected;
    } cases[] = {
        { { { "llmBaseUrl", " http://x/ " } }, "llmBaseUrl", " http://x/ " },
        { { { "llmModel", 5 } }, "llmModel", "" },
        { { { "llmTemperature", 1.7 } }, "llmTemperature", 1.7 },
        { { { "llmTemperature", -3 } }, "llmTemperature", -3.0 },
        { { { "agentMaxSteps", 0 } }, "agentMaxSteps", 1 },
        { { { "agentMaxSteps", 250 } }, "agentMaxSteps", 100 },
        { { { "agentMaxSteps", -5 } }, "agentMaxSteps", 1 },
        { { { "agentMaxSteps", 7.9 } }, "agentMaxSteps", 7 },
        { { { "agentMaxSteps", 1e300 } }, "agentMaxSteps", 100 },
        { { { "agentMaxSteps", "50" } }, "agentMaxSteps", 25 },
        { { { "studioHome", "  /opt/studio \n" } }, "studioHome", "/opt/studio" },
        { { { "infraMcpUrl", " https://mcp.example/ " } }, "infraMcpUrl", "https://mcp.example/" },
        { { { "searchEngine", "Google" } }, "searchEngine", "findara" },
        { { { "searchEngine", "google" } }, "searchEngine", "google" },
        { { { "sidebarOpen", false } }, "sidebarOpen", false },
        { { { "sidebarOpen", 0 } }, "sidebarOpen", true },
        { { { "translateTarget", "  " } }, "translateTarget", "ru" },
        { { { "translateTarget", " de " } }, "translateTarget", "de" },
        { { { "translateSource", " auto " } }, "translateSource", "" },
        { { { "translateSource", " fr" } }, "translateSource", "fr" },
        { { { "theme", "tinted" } }, "theme", "system" },
        { { { "accent", "#ABCDEF" } }, "accent", "#abcdef" },
        { { { "language", "de" } }, "language", "de" },
        { { { "language", "xx" } }, "language", "en" },
        { { { "pinnedServices", { "mail", "mail", "with blank", 5, "", std::string(33, 'a') } } },
            "pinnedServices", { "mail", "" } },
        { { { "pinnedServices", "mail" } }, "pinnedServices", { "dashboard" } },
        { { { "searchMigrated", false }, { "llmMigrated", false }, { "lastVersion", "9" } },
            "lastVersion", "" },
        { { { "welcomeDone", true } }, "welcomeDone", true },
        { { { "servicesOpen", true } }, "servicesOpen", true },
        { { { "autoUpdate", "no" } }, "autoUpdate", true },
    };
    for (const auto &c : cases) {
        // Back to the defaults, so that a refused patch is measured against them and not against
        // what the row before left behind.
        store.settings = Settings {};
        const json view = apply(c.patch);
        EXPECT_EQ(view[c.key], c.expected) << c.patch.dump();
        // Both flags stay set, also in the row whose patch tries to clear them.
        EXPECT_TRUE(view["searchMigrated"] && view["llmMigrated"]) << c.patch.dump();
    }
}

TEST_F(Patch, ApiKeyRules)
{
    // An empty key leaves the stored one alone. Removal takes clearApiKey with the boolean true,
    // which also wins over a new key in the same patch, whichever is named first; the text "yes"
    // does nothing.
    const struct
    {
        json patch;
        std::string key_after;
    } cases[] = {
        { { { "llmApiKey", "sk-new" } }, "sk-new" },
        { { { "llmApiKey", "" } }, "sk-old" },
        { { { "llmApiKey", "" }, { "clearApiKey", false } }, "sk-old" },
        { { { "clearApiKey", true } }, "" },
        { { { "llmApiKey", "sk-new" }, { "clearApiKey", true } }, "" },
        { { { "clearApiKey", true }, { "llmApiKey", "sk-new" } }, "" },
        { { { "clearApiKey", "yes" } }, "sk-old" },
    };
    for (const auto &c : cases) {
        // Set again for each row, because the rows before may have replaced or cleared it.
        store.settings.llm_api_key = "sk-old";
        const json view = apply(c.patch);
        EXPECT_EQ(store.settings.llm_api_key, c.key_after) << c.patch.dump();
        EXPECT_EQ(view["hasApiKey"], !c.key_after.empty()) << c.patch.dump();
        EXPECT_FALSE(view.contains("llmApiKey"));
    }
}

TEST_F(Patch, ToolbarRules)
{
    store.settings.toolbar = { "bottom", { "a" }, { "b" }, { "c" } };
    apply({ { "toolbar", { { "position", "" } } } });
    EXPECT_EQ(store.settings.toolbar.position, "bottom");
    apply({ { "toolbar", { { "position", "left" } } } });
    EXPECT_EQ(store.settings.toolbar.position, "left");
    // A layout that is not an array empties the layout, whereas the empty position above was
    // ignored. The patch does not name the hidden list, so that one keeps its "b".
    apply({ { "toolbar", { { "layout", "back" } } } });
    EXPECT_TRUE(store.settings.toolbar.layout.empty());
    EXPECT_EQ(store.settings.toolbar.hidden, std::vector<std::string> { "b" });

    // With separators on, "|" passes and may repeat, while the second "back" is still dropped;
    // with separators off, "|" goes too. A name of 32 characters passes and one of 33 does not,
    // and here, unlike in the pinned list, an empty string is dropped.
    const struct
    {
        json value;
        bool separators;
        std::vector<std::string> expected;
    } lists[] = {
        { { "back", "|", "|", "back", "reload" }, true, { "back", "|", "|", "reload" } },
        { { "back", "|", "reload" }, false, { "back", "reload" } },
        { { "", std::string(33, 'x'), std::string(32, 'x'), "a b", "ü", 7, nullptr }, false,
            { std::string(32, 'x') } },
        { json::object(), true, {} },
    };
    for (const auto &l : lists)
        EXPECT_EQ(settings::normalize_toolbar_list(l.value, l.separators), l.expected)
            << l.value.dump();

    // Only the first 64 string items are looked at; other types are not counted.
    json many = json::array();
    // If this number used up a place, the result would hold 63 entries and end at "i62".
    many.push_back(1);
    for (int i = 0; i < 70; ++i)
        many.push_back("i" + std::to_string(i));
    apply({ { "toolbar", { { "hidden", many } } } });
    EXPECT_EQ(store.settings.toolbar.hidden.size(), 64u);
    EXPECT_EQ(store.settings.toolbar.hidden.back(), "i63");
}

TEST_F(Patch, AnyPatchStillSanitisesAndSaves)
{
    for (const json &patch : { json::object(), json(), json("x"), json::array({ 1 }) }) {
        // With the folder gone, the file found below can only come from this round's save, which
        // has to create the folder as well.
        QDir(t.file("settings")).removeRecursively();
        store.settings = Settings {};
        // Written straight into the store, past the checks on a patch, so only the clean-up of the
        // whole record can repair it.
        store.settings.theme = "bogus";
        const json view = apply(patch);
        EXPECT_EQ(view["theme"], "system") << patch.dump();
        EXPECT_TRUE(t.exists("settings/settings.json")) << patch.dump();
    }
}

TEST_F(Patch, ViewAndAppearance)
{
    store.settings.llm_api_key = "sk-secret";
    const json view = settings::settings_view(store.settings);
    EXPECT_FALSE(view.contains("llmApiKey"));
    // A member added to the view or taken from it changes this count, so the number has to be
    // updated on purpose.
    EXPECT_EQ(view.size(), 29u);
    EXPECT_EQ(view["hasApiKey"], true);
    // Stops the test on a wrong size, since the lines below index entries 0 and 4 of a const
    // value, where a missing entry is undefined behaviour.
    ASSERT_EQ(view["searchEngines"].size(), 5u);
    EXPECT_EQ(view["searchEngines"][0], (json { { "id", "findara" }, { "title", "Findara" } }));
    EXPECT_EQ(view["searchEngines"][4]["id"], "yandex");
    // Searches the whole text, so the key is found under whatever name it might appear.
    EXPECT_EQ(view.dump().find("sk-secret"), std::string::npos);

    store.settings.theme = "dark";
    store.settings.language = "ko";
    // Comparing the text fixes the order of the members too, and the defaults of the four that
    // were not set here.
    EXPECT_EQ(settings::appearance_json(store.settings).dump(),
        R"({"theme":"dark","accent":"#e8572a","tabStyle":"classic","chromeStyle":"plain","newtabBg":"gradient","language":"ko"})");
    EXPECT_EQ(strings(view["pinnedServices"]), std::vector<std::string> { "dashboard" });
}
