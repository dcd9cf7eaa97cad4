/*
 * Exercises the menu's actions on tabs and on noise suppression. Stepping is tested twice:
 * step_target() as a pure calculation on a table, then step_tab() through real tab operations on a
 * fake host that records what it is told. The noise test follows one switch through the stored
 * setting, the file on disk, the menu item and the event sent to the interface.
 */
#include <QAction>
#include <QDir>

#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "../tabs/fake_tab_host.h"
#include "host/app_host.h"
#include "kernel/app_state.h"
#include "kernel/events.h"
#include "settings/settings_record.h"
#include "settings/settings_store.h"
#include "shell/actions.h"
#include "shell/tab_actions.h"
#include "support/temp_folder.h"

using namespace velok;
using velok::test::FakeTabHost;

namespace {

tabs::TabTable table_of(std::vector<tabs::TabId> order, std::optional<tabs::TabId> active)
{
    tabs::TabTable t;
    t.order = std::move(order);
    t.active = active;
    return t;
}

// Three tabs made through the table's own operations.
struct ThreeTabs : ::testing::Test
{
    tabs::Tabs tabs;
    FakeTabHost host;
    // Built from the two members above, so it must stay declared after them: members are
    // initialised in the order of declaration.
    tabs::TabOps ops { tabs, host };
    std::vector<tabs::TabId> ids;

    void SetUp() override
    {
        for (const char *url : { "https://a.test/", "https://b.test/", "https://c.test/" })
            ids.push_back(*ops.create_tab(QString::fromUtf8(url), true, std::nullopt));
    }
    // The lock is held only while this expression runs and the id is returned as a copy, so a test
    // can call the operations right afterwards.
    std::optional<tabs::TabId> active() { return tabs.table.lock()->active; }
};

} // namespace

TEST(TabStep, CyclesThroughTheOrder)
{
    // Without a usable active tab, counting starts from place 0: next gives place 1, which is tab
    // 2 of three, and previous wraps to place 2, which is tab 3. With a single tab both directions
    // end on that tab.
    const struct
    {
        std::vector<tabs::TabId> order;
        std::optional<tabs::TabId> active;
        bool next;
        std::optional<tabs::TabId> target;
    } cases[] = {
        { { 1, 2, 3 }, 3, true, 1 }, // past the end to the first
        { { 1, 2, 3 }, 1, false, 3 }, // before the first to the last
        { { 1, 2, 3 }, 2, true, 3 },
        { { 1, 2, 3 }, 2, false, 1 },
        { { 1, 2, 3 }, std::nullopt, true, 2 }, // no active tab: counted from the first place
        { { 1, 2, 3 }, std::nullopt, false, 3 },
        { { 1, 2, 3 }, 9, true, 2 }, // an active id that is not in the order
        { { 5 }, std::nullopt, true, 5 },
        { { 5 }, 5, false, 5 },
        { { 7, 4 }, 4, true, 7 }, // the order, not the ids
        { {}, std::nullopt, true, std::nullopt },
        { {}, std::nullopt, false, std::nullopt },
    };
    for (const auto &c : cases) {
        const auto t = table_of(c.order, c.active);
        EXPECT_EQ(shell::step_target(t, c.next), c.target)
            << "active " << c.active.value_or(0) << (c.next ? " next" : " prev");
    }
}

TEST_F(ThreeTabs, StepsActivateTheTabsRoundTheOrder)
{
    // The tab made last is the active one, so the first step forward already has to wrap round to
    // the first tab.
    ASSERT_EQ(active(), ids[2]);
    shell::step_tab(tabs, ops, true);
    EXPECT_EQ(active(), ids[0]);
    shell::step_tab(tabs, ops, false);
    EXPECT_EQ(active(), ids[2]);
    shell::step_tab(tabs, ops, false);
    EXPECT_EQ(active(), ids[1]);
}

TEST_F(ThreeTabs, CloseTabClosesOnlyTheActiveOne)
{
    ops.activate_tab(ids[1]);
    shell::close_active_tab(tabs, ops);
    EXPECT_EQ(host.closed_tabs, (std::vector<tabs::TabId> { ids[1] }));
    EXPECT_TRUE(FakeTabHost::as(host.views[ids[1]]).closed);
    EXPECT_FALSE(FakeTabHost::as(host.views[ids[0]]).closed);
    EXPECT_EQ(tabs.table.lock()->order.size(), 2u);
}

TEST(TabStep, NoTabsNothingHappens)
{
    tabs::Tabs tabs;
    FakeTabHost host;
    tabs::TabOps ops { tabs, host };
    shell::step_tab(tabs, ops, true);
    shell::close_active_tab(tabs, ops);
    // The fake host records its calls, so empty lists show that neither action reached it.
    EXPECT_TRUE(host.updates.empty());
    EXPECT_TRUE(host.closed_tabs.empty());
}

TEST(NoiseSwitch, TwoSwitchesReturnTheSettingAndTellTheUiTwice)
{
    test::TempFolder t;
    QDir().mkpath(t.file("settings"));
    host::AppHost app { context::AssetTable({}, {}) };
    kernel::AppState state;
    // The store is loaded from the temporary folder, so the file it saves can be read back below.
    state.settings = std::make_shared<core::Locked<settings::SettingsStore>>(
        settings::load_settings(t.file("settings/settings.json"), t.file("secure/llm-key")));
    const bool first = state.settings->lock()->settings.noise_suppression;
    QAction item;
    item.setCheckable(true);
    item.setChecked(first);
    state.noise_menu_item.set(&item);
    app.manage(&state);
    std::vector<json> told;
    // The sink writes into a local vector, so it is replaced by an empty one before the test ends.
    kernel::set_event_sink([&](const QString &label, std::string_view event, const json &payload) {
        if (label == QLatin1String("ui") && event == "noise:update")
            told.push_back(payload);
    });

    shell::handle_menu_action(app, QStringLiteral("noise"));
    EXPECT_EQ(state.settings->lock()->settings.noise_suppression, !first);
    // Reads the file itself, since the check above would also pass if the change stayed in memory.
    auto saved = settings::parse_settings(t.read("settings/settings.json").toStdString());
    ASSERT_TRUE(saved.ok());
    EXPECT_EQ(saved->noise_suppression, !first);
    // The setting is checked straight after the call, but the menu item may follow later, so its
    // state is waited for.
    EXPECT_TRUE(test::wait_until([&] { return item.isChecked() == !first; }));

    shell::handle_menu_action(app, QStringLiteral("noise"));
    EXPECT_EQ(state.settings->lock()->settings.noise_suppression, first);
    EXPECT_TRUE(test::wait_until([&] { return item.isChecked() == first; }));
    // Both events must arrive, in order and with the new value: if the setting starts as false,
    // the list is true, then false.
    EXPECT_EQ(told, (std::vector<json> { json(!first), json(first) }));
    kernel::set_event_sink({});
}
