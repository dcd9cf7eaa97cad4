#pragma once

#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

#include <functional>

#include "core/result.h"

namespace velok::host {
class AppHost;
}

namespace velok::shell {

// The one action handler of the menu, its accelerators and the popups. Never reports a
// failure to its caller. Callable on the main thread and on runtime workers. The action is meant
// for the window `window` (which becomes the current one), or for the current window when none
// is named.
void handle_menu_action(host::AppHost &app, const QString &id, const QString &window = {});

// kernel::Runs at once on the main thread, or posts there from any other.
void on_main_thread(std::function<void()> fn);

// Starts this program again, detached: no arguments for a new window, "--private" for a
// private one; the environment without the self-test variables.
core::Result<void> start_new_window(bool private_window);
// What "new-window" does in this process: a normal one opens the window itself (a later launch
// on the same data folder would only hand it back); a private one starts a normal program.
core::Result<void> open_new_window(host::AppHost &app);
QProcessEnvironment new_window_environment(const QProcessEnvironment &current);
QStringList new_window_arguments(bool private_window);

} // namespace velok::shell
