#pragma once

#include <functional>

#include "shell/action_route.h"

namespace velok::host {
class AppHost;
class WebView;
} // namespace velok::host

namespace velok::shell {

// Menu actions whose effect belongs to another subsystem (tabs, settings, infrastructure,
// notifications) are installed by that subsystem from its register function. A hook runs on
// the thread of the action handler (main for the menu, a runtime worker for popups); one that
// starts a background task spawns it itself and returns at once.
using ActionHook = std::function<void(host::AppHost &app, const ActionRoute &route)>;
void set_action_hook(Action action, ActionHook hook);
// The installed hook, or an empty function.
ActionHook action_hook(Action action);

// The web view of the active tab, or null; the tab subsystem installs the lookup. Called on the
// main thread.
using ActiveTabView = std::function<host::WebView *(host::AppHost &app)>;
void set_active_tab_view(ActiveTabView lookup);
host::WebView *active_tab_view(host::AppHost &app);

} // namespace velok::shell
