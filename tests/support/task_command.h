#pragma once

#include <QString>

#include "kernel/command.h"

namespace velok::test {

// Runs the body of the task command `name` on the runtime thread, as the dispatcher does, for
// a caller `label`, and waits here for its result (a failure when it gives none in time).
kernel::CommandResult run_task_command(host::AppHost &app, kernel::AppState &state,
    const char *name, json args, QString label = QStringLiteral("ui"), int timeout_ms = 30000);

} // namespace velok::test
