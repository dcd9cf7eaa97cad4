/*
 * Walks the static description of the application menu and checks it against the action router, so
 * the two cannot drift apart unnoticed. It also checks which entries start disabled or checkable,
 * and how accelerators are rewritten into Qt's notation.
 */
#include <gtest/gtest.h>
#include <set>
#include <string>

#include "shell/action_route.h"
#include "shell/menu_model.h"

using namespace velok::shell;
using namespace velok;

TEST(MenuModel, SubmenusIdsAndAccelerators)
{
    const auto &menus = app_menu_model();
    ASSERT_EQ(menus.size(), 5u);
    const char *titles[] = { "Файл", "Правка", "Вид", "Инструменты", "ИИ" };
    int ids = 0, accelerators = 0, predefined = 0;
    std::set<std::string_view> seen;
    for (std::size_t i = 0; i < menus.size(); ++i) {
        EXPECT_EQ(menus[i].label, titles[i]);
        for (const MenuEntry &e : menus[i].entries) {
            // Counted before the skip below, because predefined entries have no id and would
            // otherwise never be reached.
            if (e.kind == MenuEntry::Kind::Predefined) {
                ++predefined;
                EXPECT_TRUE(e.id.empty());
            }
            if (e.id.empty())
                continue;
            ++ids;
            // insert() reports false in second when the id is already in the set, which exposes a
            // duplicate.
            EXPECT_TRUE(seen.insert(e.id).second) << e.id;
            // every id of the menu means something to the action handler
            EXPECT_NE(int(route_action(e.id).action), int(Action::Ignore)) << e.id;
            if (!e.accelerator.empty())
                ++accelerators;
        }
    }
    // Fixed totals: adding or removing a menu item means changing them here. With 31 ids and 24
    // accelerators, seven items have no key.
    EXPECT_EQ(ids, 31);
    EXPECT_EQ(accelerators, 24);
    EXPECT_EQ(predefined, 7);
    EXPECT_FALSE(seen.count("quit")); // quit is the predefined item only
}

TEST(MenuModel, SignedInItemsStartDisabled)
{
    for (const auto &menu : app_menu_model())
        for (const MenuEntry &e : menu.entries) {
            const bool signed_in_only = e.id == "notifications" || e.id == "sync-keys";
            EXPECT_EQ(e.enabled, !signed_in_only) << e.id;
            EXPECT_EQ(e.kind == MenuEntry::Kind::Check, e.id == "noise") << e.id;
        }
}

TEST(MenuModel, AcceleratorNotation)
{
    // "CmdOrCtrl" becomes "Ctrl" and "Delete" becomes "Del", while names such as "Left" and "F11"
    // pass unchanged. "=" and "-" are keys here, even right after a "+" separator.
    const std::pair<std::string, std::string> cases[] = {
        { "CmdOrCtrl+T", "Ctrl+T" },
        { "CmdOrCtrl+Shift+N", "Ctrl+Shift+N" },
        { "CmdOrCtrl+Shift+Delete", "Ctrl+Shift+Del" },
        { "CmdOrCtrl+=", "Ctrl+=" },
        { "CmdOrCtrl+-", "Ctrl+-" },
        { "Ctrl+Shift+Tab", "Ctrl+Shift+Tab" },
        { "Alt+Left", "Alt+Left" },
        { "F11", "F11" },
    };
    for (const auto &[in, want] : cases)
        EXPECT_EQ(accelerator_to_key_sequence(in), want) << in;
}
