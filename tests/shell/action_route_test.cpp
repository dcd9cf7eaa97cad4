/*
 * Feeds ids to route_action and compares the action, text and number it returns with a table. The
 * rows cover exact ids, ids that are a prefix plus a remainder, and near misses that must be
 * ignored. Each row stands alone, so a new id needs just one more row.
 */
#include <gtest/gtest.h>
#include <string>

#include "shell/action_route.h"

using namespace velok::shell;

namespace {

// One row of the table: the id that goes in and the three parts of the route expected back.
struct RouteCase
{
    std::string id;
    Action action;
    // Often the id itself, which keeps "import-config" and "profile:import" apart although they
    // share an action. For "profile:svc:mail" it is just "mail", and numbered ids leave it empty.
    std::string text;
    // Holds the full unsigned 64-bit range: 18446744073709551615 is accepted, and one more is
    // ignored instead of wrapping to 0. Ids without a number have 0 here, so "avatar:del:0" is
    // told from them by its action.
    std::uint64_t number;
};

} // namespace

// Order matters between exact ids and prefixes: "profile:signin" must not be taken for a service,
// and "profile:svc" without its last colon matches neither kind.
TEST(ActionRoute, ExactIdsAndPrefixes)
{
    // 4 bytes of prefix and 60 of filler make 64, the longest "app:" id that is let through. The
    // row with one more "y" has 65 and is ignored.
    const std::string app64 = "app:" + std::string(60, 'x');
    const RouteCase cases[] = {
        { "quit", Action::Quit, "quit", 0 },
        { "back", Action::Back, "back", 0 },
        { "forward", Action::Forward, "forward", 0 },
        { "print", Action::Print, "print", 0 },
        { "reload", Action::Reload, "reload", 0 },
        { "reload-nocache", Action::ReloadNoCache, "reload-nocache", 0 },
        { "devtools-page", Action::DevtoolsPage, "devtools-page", 0 },
        { "devtools-ui", Action::DevtoolsUi, "devtools-ui", 0 },
        { "fullscreen", Action::Fullscreen, "fullscreen", 0 },
        { "next-tab", Action::NextTab, "next-tab", 0 },
        { "prev-tab", Action::PrevTab, "prev-tab", 0 },
        { "noise", Action::Noise, "noise", 0 },
        // the UI knows the dialog by its "app:" id
        { "clear-data", Action::ClearData, "app:clear-data", 0 },
        { "new-tab", Action::NewTab, "new-tab", 0 },
        { "close-tab", Action::CloseTab, "close-tab", 0 },
        { "zoom-in", Action::ZoomIn, "zoom-in", 0 },
        { "zoom-out", Action::ZoomOut, "zoom-out", 0 },
        { "zoom-reset", Action::ZoomReset, "zoom-reset", 0 },
        { "import-config", Action::ImportConfig, "import-config", 0 },
        { "profile:import", Action::ImportConfig, "profile:import", 0 },
        { "profile:signin", Action::SignIn, "profile:signin", 0 },
        { "profile:signout", Action::SignOut, "profile:signout", 0 },
        { "profile:forget", Action::Forget, "profile:forget", 0 },
        { "sync-keys", Action::SyncKeys, "sync-keys", 0 },
        { "profile:sync-keys", Action::SyncKeys, "profile:sync-keys", 0 },
        { "avatar:pick", Action::AvatarPick, "avatar:pick", 0 },
        { "avatar:service", Action::AvatarService, "avatar:service", 0 },
        { "new-window", Action::NewWindow, "new-window", 0 },
        { "new-private-window", Action::NewPrivateWindow, "new-private-window", 0 },
        { "account", Action::ToUiSignedIn, "account", 0 },
        { "notifications", Action::ToUiSignedIn, "notifications", 0 },
        { "find", Action::ToUi, "find", 0 },
        { "focus-address", Action::ToUi, "focus-address", 0 },
        { "toggle-sidebar", Action::ToUi, "toggle-sidebar", 0 },
        { "history", Action::ToUi, "history", 0 },
        { "downloads", Action::ToUi, "downloads", 0 },
        { "translate", Action::ToUi, "translate", 0 },
        { "translate-page", Action::ToUi, "translate-page", 0 },
        { "voice", Action::ToUi, "voice", 0 },
        { "voice-settings", Action::ToUi, "voice-settings", 0 },
        { "studio", Action::ToUi, "studio", 0 },
        // "app:" ids up to 64 bytes, "app:" alone included
        { "app:", Action::ToUi, "app:", 0 },
        { "app:pane:ai", Action::ToUi, "app:pane:ai", 0 },
        { app64, Action::ToUi, app64, 0 },
        { app64 + "y", Action::Ignore, "", 0 },
        // "profile:svc:" keeps the rest, which may be empty
        { "profile:svc:mail", Action::OpenService, "mail", 0 },
        { "profile:svc:", Action::OpenService, "", 0 },
        { "profile:svc", Action::Ignore, "", 0 },
        // numbered ids: one optional "+", digits, 64 bits
        { "notif:42", Action::OpenNotification, "", 42 },
        { "notif:+42", Action::OpenNotification, "", 42 },
        { "notif:007", Action::OpenNotification, "", 7 },
        { "notif:18446744073709551615", Action::OpenNotification, "", 18446744073709551615ull },
        { "notif:18446744073709551616", Action::Ignore, "", 0 },
        { "notif:", Action::Ignore, "", 0 },
        { "notif:+", Action::Ignore, "", 0 },
        { "notif:-1", Action::Ignore, "", 0 },
        { "notif:4x2", Action::Ignore, "", 0 },
        { "notif:++1", Action::Ignore, "", 0 },
        { "notif: 1", Action::Ignore, "", 0 },
        { "avatar:use:3", Action::AvatarUse, "", 3 },
        { "avatar:use:", Action::Ignore, "", 0 },
        { "avatar:del:0", Action::AvatarDelete, "", 0 },
        { "avatar:del:x", Action::Ignore, "", 0 },
        // byte for byte: no trimming, case matters, unknown ids do nothing
        { "quit ", Action::Ignore, "", 0 },
        { "Quit", Action::Ignore, "", 0 },
        { "settings", Action::Ignore, "", 0 },
        { "", Action::Ignore, "", 0 },
        { "APP:about", Action::Ignore, "", 0 },
    };
    // The id is added to each check, since a failing row could not be found from the compared
    // values alone.
    for (const RouteCase &c : cases) {
        const ActionRoute r = route_action(c.id);
        // Compared as integers, so a mismatch prints two plain numbers.
        EXPECT_EQ(int(r.action), int(c.action)) << c.id;
        // An ignored id promises nothing about text and number, so the "" and 0 in those rows only
        // fill the columns and are not compared.
        if (c.action == Action::Ignore)
            continue;
        // Text and number are both checked even where the action uses one of them, so a leftover
        // value in the other part is noticed.
        EXPECT_EQ(r.text, c.text) << c.id;
        EXPECT_EQ(r.number, c.number) << c.id;
    }
}
