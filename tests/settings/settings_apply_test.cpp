/*
 * Applies JSON patches to settings loaded from a temporary data folder and follows each change to
 * where it arrives: the settings file, the sealed key file, the returned view, the windows' events
 * and the start snapshot. The API key is watched on the way: it is stored in its sealed file,
 * while views say only that there is one. Further tests cover which side effects a change reports,
 * the lookup of translated messages and the recording of the program's version.
 */
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <qcoro/qcorotask.h>

#include <gtest/gtest.h>
#include <thread>

#include "context/assets.h"
#include "core/locked.h"
#include "host/app_host.h"
#include "kernel/app_state.h"
#include "kernel/command.h"
#include "kernel/events.h"
#include "kernel/snapshot.h"
#include "kernel/ui_windows.h"
#include "settings/fake_protection.h"
#include "settings/i18n.h"
#include "settings/settings_apply.h"
#include "settings/settings_commands.h"
#include "settings/settings_record.h"
#include "settings/settings_store.h"
#include "settings/vault.h"
#include "support/temp_folder.h"

using namespace velok;
using velok::test::FakeProtectionScope;
using velok::test::TempFolder;

namespace {

// A data folder as setup lays it out, with the settings loaded into a state.
struct Applied : ::testing::Test
{
    TempFolder t;
    FakeProtectionScope fake;
    kernel::AppState state;

    Applied()
    {
        for (const char *sub : { "secure", "settings", "chat", "history", "avatars" })
            QDir().mkpath(t.file(QStringLiteral("data/") + sub));
        // Has to come before the settings are loaded, because the API key's file is sealed under
        // this vault key. The log lies outside "data", the folder that is later searched for the
        // key.
        settings::load_vault_key(t.file("data/secure"), t.file("vault.log"), {});
        state.settings
            = std::make_shared<core::Locked<settings::SettingsStore>>(settings::load_settings(
                t.file("data/settings/settings.json"), t.file("data/secure/llm-key")));
    }
};

} // namespace

TEST_F(Applied, ChangeIsSavedAndTheKeyOnlySealed)
{
    const QByteArray key = "sk-test-4f1c2a9be07d";
    const auto change = settings::apply_settings_change(state,
        { { "llmApiKey", key.toStdString() }, { "theme", "dark" }, { "agentMaxSteps", 40 } });
    EXPECT_EQ(change.view["theme"], "dark");
    EXPECT_EQ(change.view["hasApiKey"], true);
    // Searches the whole view as text, so the key would be found under whatever name it slipped
    // in.
    EXPECT_EQ(change.view.dump().find(key.toStdString()), std::string::npos);

    auto on_disk = settings::parse_settings(t.read("data/settings/settings.json").toStdString());
    ASSERT_TRUE(on_disk.ok());
    EXPECT_EQ(on_disk->theme, "dark");
    EXPECT_EQ(on_disk->agent_max_steps, 40u);
    // The settings file is plain JSON, so the key's field has to be empty there; the next check
    // finds the key in the sealed file.
    EXPECT_EQ(on_disk->llm_api_key, "");
    EXPECT_EQ(settings::read_sealed_text(t.file("data/secure/llm-key"), false), QString(key));
    EXPECT_EQ(t.files_containing("data", key), QStringList {});
    EXPECT_TRUE(t.exists("data/secure/llm-key"));
}

// The cases share one state, so each starts from what the one before left. Noise, look and
// language are reported when the stored value differs afterwards and not because the patch names
// them: noise suppression is already on, and an accent in capitals is repaired to the value that
// is there.
TEST_F(Applied, WhatAChangeReportsForItsSideEffects)
{
    const struct
    {
        json patch;
        bool noise, voice, look, language;
    } cases[] = {
        { json::object(), false, false, false, false },
        { { { "noiseSuppression", true } }, false, false, false, false }, // already on
        { { { "noiseSuppression", false } }, true, false, false, false },
        { { { "voice", nullptr } }, false, true, false, false },
        { { { "accent", "#2E9D57" } }, false, false, true, false },
        { { { "accent", "#2e9d57" } }, false, false, false, false }, // the same after repair
        { { { "language", "de" } }, false, false, true, true },
        { { { "language", "zz" } }, false, false, true, true }, // back to "en"
        { { { "llmModel", "m" }, { "sidebarOpen", false } }, false, false, false, false },
    };
    for (const auto &c : cases) {
        const auto change = settings::apply_settings_change(state, c.patch);
        EXPECT_EQ(change.noise_changed, c.noise) << c.patch.dump();
        EXPECT_EQ(change.voice_touched, c.voice) << c.patch.dump();
        EXPECT_EQ(change.look_changed, c.look) << c.patch.dump();
        EXPECT_EQ(change.language_changed, c.language) << c.patch.dump();
    }
    // Later patches did not name this setting, so it keeps the value from the third case. A patch
    // changes just the fields it carries.
    EXPECT_FALSE(state.settings->lock()->settings.noise_suppression);
}

// A change made in one window (or a popup, or an account page) reaches the UI of every window,
// the last one heard being the last one stored, without the key.
TEST_F(Applied, EveryWindowsUiHearsEachChange)
{
    // What earlier changes of this process still have on their way goes first.
    QCoreApplication::processEvents();
    std::vector<std::pair<QString, json>> heard;
    // The sink writes into a local list, so it must be taken out again before the test ends.
    kernel::set_event_sink([&](const QString &label, std::string_view event, const json &payload) {
        if (event == "settings:update")
            heard.emplace_back(label, payload);
    });
    // The window "window-7" has its UI under the label "ui-7". The main window's "ui" hears
    // changes without being added here.
    kernel::ui_windows().add(QStringLiteral("window-7"));
    std::thread other([this] {
        settings::apply_settings_change(state, { { "llmModel", "model-a" } });
    });
    // Waiting for the thread before the second change fixes their order: model-a is stored first
    // and model-b last, which the check for the last view heard relies on.
    other.join();
    settings::apply_settings_change(
        state, { { "llmModel", "model-b" }, { "llmApiKey", "sk-heard-nowhere" } });
    // Two changes times two UIs make four events.
    EXPECT_TRUE(test::wait_until([&] { return heard.size() == 4; }));
    kernel::ui_windows().remove(QStringLiteral("window-7"));
    kernel::set_event_sink({});

    for (const char *ui : { "ui", "ui-7" }) {
        std::vector<json> own;
        for (const auto &[label, view] : heard)
            if (label == QLatin1String(ui))
                own.push_back(view);
        // Each UI needs both events. The total of four alone would also fit three for one window
        // and one for the other.
        ASSERT_EQ(own.size(), 2u) << ui;
        EXPECT_EQ(own.back()["llmModel"], "model-b");
        EXPECT_EQ(own.back()["hasApiKey"], true);
    }
    for (const auto &[label, view] : heard)
        EXPECT_EQ(view.dump().find("sk-heard-nowhere"), std::string::npos);
}

TEST_F(Applied, AppearanceAndLocalizeFollowTheSettings)
{
    EXPECT_EQ(settings::current_appearance(state)["language"], "en");
    settings::apply_settings_change(state, { { "language", "ru" }, { "theme", "light" } });
    EXPECT_EQ(settings::current_appearance(state)["theme"], "light");
    // The messages are written in Russian and serve as the keys of the lookup, so for "ru" the
    // text comes back as it is.
    EXPECT_EQ(settings::localize(state, "Сохранить"), "Сохранить");
    // A state without loaded settings must still answer: the appearance falls back to a default
    // accent, and a message stays untranslated.
    kernel::AppState empty;
    EXPECT_EQ(settings::current_appearance(empty)["accent"], "#e8572a");
    EXPECT_EQ(settings::localize(empty, "Сохранить"), "Сохранить");
}

// Finished messages as the native side shows them in a box or a title: the built-in
// dictionaries, looked up as the front-end's message lookup does it.
TEST(MessageLookup, FinishedMessagesInTheInterfaceLanguage)
{
    struct Case
    {
        const char *language;
        const char *text;
        const char *expected;
    };
    const Case cases[] = {
        { "en", "Не удалось прочитать конфиг: ошибка JSON в строке 3, столбце 5",
            "Could not read the configuration: JSON error at line 3, column 5" },
        { "de", "Не удалось прочитать конфиг: ошибка JSON в строке 3, столбце 5",
            "Die Konfiguration konnte nicht gelesen werden: JSON-Fehler in Zeile 3, Spalte 5" },
        // A detail the dictionary does not know stays as it came.
        { "en", "Не удалось прочитать конфиг: Missing or empty required field: host",
            "Could not read the configuration: Missing or empty required field: host" },
        { "en", "  Сохранить ", "  Save " },
        { "en", "Хранилище: 404", "Storage: 404" },
        { "ru", "Хранилище: 404", "Хранилище: 404" },
        { "xx", "Сохранить", "Сохранить" },
        { "en", "no such text", "no such text" },
    };
    for (const Case &c : cases)
        EXPECT_EQ(settings::translate_message(c.language, QString::fromUtf8(c.text)),
            QString::fromUtf8(c.expected))
            << c.language << " " << c.text;
}

TEST_F(Applied, StartRecordsTheVersionOnceAndTheSnapshotCarriesTheView)
{
    host::AppHost app { context::AssetTable({}, {}) };
    // Comes before the recorder is asked for below, which must not be empty by then.
    settings::register_settings_commands();
    kernel::CommandContext ctx { app, state, QStringLiteral("ui"), QString(), QString() };
    settings::apply_settings_change(state, { { "llmApiKey", "sk-snapshot-secret" } });

    const kernel::VersionRecorder record = kernel::version_recorder();
    ASSERT_TRUE(record);
    // A fresh settings file: the first start reports an installation.
    EXPECT_EQ(record(ctx, "0.4.0"), std::optional<std::string>(""));
    auto on_disk = settings::parse_settings(t.read("data/settings/settings.json").toStdString());
    ASSERT_TRUE(on_disk.ok());
    EXPECT_EQ(on_disk->last_version, "0.4.0");
    // The same version again changes nothing and does not write the file.
    QFile::remove(t.file("data/settings/settings.json"));
    EXPECT_EQ(record(ctx, "0.4.0"), std::nullopt);
    EXPECT_FALSE(t.exists("data/settings/settings.json"));
    // The answer tells three cases apart: an empty text for a first start, nothing for the same
    // version, and the former version after an update. Here it comes from memory, as the file was
    // just removed.
    EXPECT_EQ(record(ctx, "0.5.0"), std::optional<std::string>("0.4.0"));

    // The snapshot is a coroutine, and waitFor() runs the event loop until it has finished.
    const json snap = QCoro::waitFor(kernel::state_snapshot(ctx));
    EXPECT_EQ(snap["settings"]["lastVersion"], "0.5.0");
    EXPECT_EQ(snap["settings"]["hasApiKey"], true);
    EXPECT_FALSE(snap["settings"].contains("llmApiKey"));
    // The snapshot holds more than the settings, so all of it is searched for the key.
    EXPECT_EQ(snap.dump().find("sk-snapshot-secret"), std::string::npos);
    EXPECT_EQ(snap["languages"].size(), 15u);
}
