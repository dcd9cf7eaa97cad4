// The selection and text translation commands on a tab table of recorded views and a loopback
// translation service: what they answer without a tab or a page that runs their script, what the
// popup gets before anything was selected, and that the languages asked for become the defaults
// whatever the service says.
#include <QDir>

#include <cstdlib>
#include <gtest/gtest.h>

#include "../tabs/fake_tab_host.h"
#include "context/assets.h"
#include "fakes/translation_fake.h"
#include "host/app_host.h"
#include "host/runtime.h"
#include "kernel/app_state.h"
#include "kernel/command.h"
#include "settings/settings_record.h"
#include "settings/settings_store.h"
#include "speech/translate_commands.h"
#include "support/task_command.h"
#include "support/temp_folder.h"
#include "tabs/tab_table.h"

namespace velok::speech {
namespace {

// Every text comes back marked with its target; a text holding "BROKEN" fails as a service that
// is down does.
velok::test::TranslationFake::Answer translate(const std::string &body)
{
    const json asked = json::parse(body);
    const std::string text = asked["text"].get<std::string>();
    if (text.find("BROKEN") != std::string::npos)
        return { 502, R"({"detail": "the service is down"})", std::chrono::milliseconds(0) };
    const json reply = { { "translatedText", asked["target_lang"].get<std::string>() + ":" + text },
        { "detectedLanguage", "de" } };
    return { 200, reply.dump(), std::chrono::milliseconds(0) };
}

class TranslateCommands : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        host::Runtime::instance().start();
        register_translate_commands();
    }
    static void TearDownTestSuite() { host::Runtime::instance().stop(); }

    void SetUp() override
    {
        ::setenv("ZARN_E2E", "1", 1);
        ::setenv("ZARN_E2E_MIRELO_BASE", service.base().c_str(), 1);
        QDir().mkpath(folder.file("settings"));
        state.tabs = std::make_shared<tabs::Tabs>();
        state.settings
            = std::make_shared<core::Locked<settings::SettingsStore>>(settings::load_settings(
                folder.file("settings/settings.json"), folder.file("secure/llm-key")));
        app.manage(&state);
    }
    void TearDown() override
    {
        ::unsetenv("ZARN_E2E");
        ::unsetenv("ZARN_E2E_MIRELO_BASE");
    }

    kernel::CommandResult run(const char *name, json args = json::object())
    {
        return velok::test::run_task_command(app, state, name, std::move(args));
    }
    json payload()
    {
        kernel::CommandContext ctx { app, state, QStringLiteral("popup-0"), QString(), QString() };
        auto r = kernel::bound_command("translate_payload")->main(ctx, json::object());
        EXPECT_TRUE(r.ok()) << r.error();
        return r ? *r : json();
    }
    // The pair as the settings hold it, and as the settings file keeps it.
    std::pair<std::string, std::string> languages()
    {
        auto store = state.settings->lock();
        const auto saved
            = settings::parse_settings(folder.read("settings/settings.json").toStdString());
        EXPECT_TRUE(saved.ok());
        if (saved.ok()) {
            EXPECT_EQ(saved->translate_source, store->settings.translate_source);
            EXPECT_EQ(saved->translate_target, store->settings.translate_target);
        }
        return { store->settings.translate_source, store->settings.translate_target };
    }

    velok::test::TranslationFake service { translate };
    velok::test::TempFolder folder;
    host::AppHost app { context::AssetTable({}, {}) };
    kernel::AppState state;
    velok::test::FakeTabHost host;
};

TEST_F(TranslateCommands, NoTabOrAPageThatDoesNotRunTheScriptGiveNoText)
{
    // Before any selection the popup gets no text, the stored pair as it is (no default put in
    // for an empty target) and the fifteen languages, Russian first.
    {
        auto store = state.settings->lock();
        store->settings.translate_source = "de";
        store->settings.translate_target = "";
    }
    const json before = payload();
    EXPECT_EQ(before["text"], "");
    EXPECT_EQ(before["source"], "de");
    EXPECT_EQ(before["target"], "");
    ASSERT_EQ(before["languages"].size(), 15u);
    EXPECT_EQ(before["languages"][0], (json { { "code", "ru" }, { "name", "Русский" } }));
    EXPECT_EQ(before["languages"][14], (json { { "code", "kk" }, { "name", "Казахский" } }));

    // No tab at all.
    auto none = run("translate_selection");
    ASSERT_TRUE(none.ok()) << none.error();
    EXPECT_EQ(*none, (json { { "text", "" } }));

    // An active tab whose view cannot evaluate anything: the failure is dropped.
    tabs::TabOps ops(*state.tabs, host);
    ASSERT_TRUE(ops.create_tab(QStringLiteral("https://a.test/"), true, std::nullopt).ok());
    auto failed = run("translate_selection");
    ASSERT_TRUE(failed.ok()) << failed.error();
    EXPECT_EQ(*failed, (json { { "text", "" } }));

    // Neither kept anything.
    EXPECT_EQ(payload()["text"], "");
}

TEST_F(TranslateCommands, TheLanguagesAskedForAreSavedWhateverTheServiceSays)
{
    const struct
    {
        const char *what;
        json args;
        const char *failure; // the message, none when it translates
        std::string source, target; // the settings afterwards
        json asked_target; // what the service was sent as the target, null when not asked
    } cases[] = {
        { "nothing but blanks", { { "text", "  \n " }, { "source", nullptr }, { "target", "fr" } },
            "Нет текста для перевода", "", "fr", nullptr },
        { "a service that is down",
            { { "text", "BROKEN" }, { "source", "en" }, { "target", "es" } },
            "Сервис перевода: the service is down (502)", "en", "es", "es" },
        { "detection asked for", { { "text", "Hallo" }, { "source", "auto" }, { "target", "de" } },
            nullptr, "", "de", "de" },
        { "a target of blanks keeps the old one and goes as it is",
            { { "text", "Hallo" }, { "source", "it" }, { "target", "   " } }, nullptr, "it", "de",
            "   " },
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const std::size_t asked_before = service.bodies().size();
        auto r = run("translate_text", c.args);
        if (c.failure) {
            ASSERT_FALSE(r.ok());
            EXPECT_EQ(r.error(), c.failure);
        } else {
            ASSERT_TRUE(r.ok()) << r.error();
            EXPECT_EQ((*r)["translated"], c.args["target"].get<std::string>() + ":Hallo");
            EXPECT_EQ((*r)["detected"], "de");
            EXPECT_EQ((*r)["source"], c.source.empty() ? json() : json(c.source));
            EXPECT_EQ((*r)["target"], c.args["target"]);
        }
        EXPECT_EQ(languages(), std::make_pair(c.source, c.target));
        const auto bodies = service.bodies();
        if (c.asked_target.is_null()) {
            EXPECT_EQ(bodies.size(), asked_before);
        } else {
            ASSERT_EQ(bodies.size(), asked_before + 1);
            const json asked = json::parse(bodies.back());
            EXPECT_EQ(asked["target_lang"], c.asked_target);
            EXPECT_EQ(asked["source_lang"], c.source.empty() ? json() : json(c.source));
            EXPECT_EQ(asked["text"], c.args["text"]);
        }
        // The popup's next payload starts from this pair.
        const json next = payload();
        EXPECT_EQ(next["source"], c.source);
        EXPECT_EQ(next["target"], c.target);
    }
}

} // namespace
} // namespace velok::speech
