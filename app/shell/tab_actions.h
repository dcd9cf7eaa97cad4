#pragma once

#include <optional>

#include "tabs/tab_table.h"

namespace velok::host {
class AppHost;
}

namespace velok::kernel {
struct AppState;
}

namespace velok::shell {

enum class Action;

// The tab a cyclic step lands on: one place on in the tab order, or one back; counted from the
// first place when no tab is active or the active one is not in the order. None without tabs.
std::optional<tabs::TabId> step_target(const tabs::TabTable &table, bool next);
// Activates the tab of the step; the table's lock is released before the activation.
void step_tab(tabs::Tabs &tabs, tabs::TabOps &ops, bool next);
// Closes the active tab, if there is one.
void close_active_tab(tabs::Tabs &tabs, tabs::TabOps &ops);

// Flips `noiseSuppression` in the settings (read and saved under one hold of the lock) and
// returns the new value; the caller passes it on to the pages, the menu and the UI.
bool toggle_noise(kernel::AppState &state);

// Lets the handler and the commands of the shell find the active tab's web view.
void install_active_tab_lookup();

// The handler's actions on the tab table and the settings; false for every other action.
// Tab operations are made on the main thread.
bool run_tab_action(host::AppHost &app, Action action);

} // namespace velok::shell
