#pragma once

#include "core/result.h"

namespace velok::host {
class AppHost;
}

namespace velok::shell {

// Binds the bodies of every subsystem's commands.
void register_all_commands();

// Installs the authority that judges every command call: the program's manifests over the
// whole kernel::catalogue and the static capabilities. Until it exists every call is refused.
core::Result<void> install_command_authority();

// The setup hook: turns an empty host into the running browser.
core::Result<void> setup_app(host::AppHost &app);

// Shows the main window after 4 s unless the UI did so first.
void show_main_window_later(host::AppHost &app);

// The exit event: what every run does last.
void on_exit_event(host::AppHost &app);

// The process entry: builds and runs the host; returns the exit code.
int run(int argc, char **argv);

} // namespace velok::shell
