/*
 * Feeds plain id strings to the shell's menu action handler and checks its two exits: events sent
 * to the UI and calls to hooks installed per action. The fixture swaps in an event sink that
 * records what is emitted, so a test hands over an id and then reads that record or its own hook
 * results. The sink and the hooks are set through free functions, not on the fixture's objects, so
 * they are installed before use and cleared after each test. A last test covers the arguments and
 * environment of a new window.
 */
#include <QCoreApplication>

#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "host/app_host.h"
#include "kernel/app_state.h"
#include "kernel/events.h"
#include "shell/action_hooks.h"
#include "shell/actions.h"

using namespace velok;

namespace {

// One event as the sink saw it. The event name arrives as a string_view and is stored as a
// std::string, so the record stays valid after the emitting call returns.
struct Sent
{
    QString label;
    std::string event;
    json payload;
};

class ActionHandler : public ::testing::Test
{
protected:
    void SetUp() override
    {
        app.manage(&state);
        kernel::set_event_sink(
            [this](const QString &label, std::string_view event, const json &payload) {
                sent.push_back({ label, std::string(event), payload });
            });
    }
    void TearDown() override
    {
        // The sink captures this fixture and the hooks capture locals of a test body by reference.
        // Both must be dropped here, or a later test's action would write into dead objects.
        kernel::set_event_sink({});
        for (auto a : { shell::Action::OpenNotification, shell::Action::SyncKeys })
            shell::set_action_hook(a, {});
    }

    host::AppHost app { context::AssetTable({}, {}) };
    kernel::AppState state;
    std::vector<Sent> sent;
};

} // namespace

// Ids mostly pass through unchanged, but "clear-data" comes out as "app:clear-data". "account" and
// "notifications" need a signed-in state, and "quit " with its trailing space is not trimmed into
// a known id.
TEST_F(ActionHandler, ForwardsUiIdsAsUiCommand)
{
    const struct
    {
        const char *id;
        bool signed_in;
        const char *payload; // nullptr: nothing is sent
    } cases[] = {
        { "find", false, "find" },
        { "studio", false, "studio" },
        { "app:about", false, "app:about" },
        { "clear-data", false, "app:clear-data" },
        { "account", false, nullptr },
        { "account", true, "account" },
        { "notifications", false, nullptr },
        { "notifications", true, "notifications" },
        { "settings", true, nullptr },
        { "quit ", true, nullptr },
    };
    for (const auto &c : cases) {
        sent.clear();
        state.signed_in = c.signed_in;
        shell::handle_menu_action(app, QString::fromUtf8(c.id));
        if (!c.payload) {
            EXPECT_TRUE(sent.empty()) << c.id;
            continue;
        }
        // ASSERT, not EXPECT: the lines below read sent[0], which does not exist when nothing was
        // sent.
        ASSERT_EQ(sent.size(), 1u) << c.id;
        EXPECT_EQ(sent[0].label, QStringLiteral("ui"));
        EXPECT_EQ(sent[0].event, "ui:command");
        EXPECT_EQ(sent[0].payload, json(c.payload));
    }
}

TEST_F(ActionHandler, HooksOfOtherSubsystemsGetTheParsedId)
{
    std::vector<std::uint64_t> opened;
    int synced = 0;
    shell::set_action_hook(shell::Action::OpenNotification,
        [&](host::AppHost &, const shell::ActionRoute &r) { opened.push_back(r.number); });
    shell::set_action_hook(
        shell::Action::SyncKeys, [&](host::AppHost &, const shell::ActionRoute &) { ++synced; });

    // The number may carry a plus sign, so "+42" reaches the hook as 42. "-1" does not fit an
    // unsigned id and never reaches the hook, which leaves one element in the list.
    shell::handle_menu_action(app, QStringLiteral("notif:+42"));
    shell::handle_menu_action(app, QStringLiteral("notif:-1"));
    EXPECT_EQ(opened, (std::vector<std::uint64_t> { 42 }));

    state.signed_in = false;
    shell::handle_menu_action(app, QStringLiteral("sync-keys"));
    shell::handle_menu_action(app, QStringLiteral("profile:sync-keys"));
    EXPECT_EQ(synced, 0); // signed out: ignored before the task starts
    state.signed_in = true;
    shell::handle_menu_action(app, QStringLiteral("profile:sync-keys"));
    EXPECT_EQ(synced, 1);
    // no hook installed: nothing happens and nothing is reported
    shell::handle_menu_action(app, QStringLiteral("profile:signin"));
    EXPECT_TRUE(sent.empty());
}

TEST(NewWindow, ArgumentsAndEnvironment)
{
    EXPECT_EQ(shell::new_window_arguments(true), QStringList { QStringLiteral("--private") });
    EXPECT_TRUE(shell::new_window_arguments(false).isEmpty());
    QProcessEnvironment env;
    env.insert(QStringLiteral("ZARN_E2E"), QStringLiteral("1"));
    env.insert(QStringLiteral("ZARN_E2E_REPORT"), QStringLiteral("/tmp/r.json"));
    env.insert(QStringLiteral("ZARN_E2E_BASE"), QStringLiteral("http://127.0.0.1:1"));
    env.insert(QStringLiteral("ZARN_USER_DATA"), QStringLiteral("/tmp/d"));
    const QProcessEnvironment out = shell::new_window_environment(env);
    EXPECT_FALSE(out.contains(QStringLiteral("ZARN_E2E")));
    EXPECT_FALSE(out.contains(QStringLiteral("ZARN_E2E_REPORT")));
    // Shares its prefix with the two removed variables but stays, so removal goes by exact name
    // and not by the prefix "ZARN_E2E".
    EXPECT_TRUE(out.contains(QStringLiteral("ZARN_E2E_BASE")));
    EXPECT_EQ(out.value(QStringLiteral("ZARN_USER_DATA")), QStringLiteral("/tmp/d"));
}
