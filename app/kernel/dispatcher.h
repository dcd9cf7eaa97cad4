#pragma once

#include "host/bridge.h"

namespace velok::host {
class AppHost;
}

namespace velok::kernel {

// Runs one call that passed the access check: reads its arguments in catalogue order and runs
// the bound body, inline for main commands, as a task on the runtime otherwise. False when the
// name has no bound command; every other outcome reaches the caller through its reply, once.
bool dispatch_command(host::AppHost &app, host::Call &call);

// Makes the host hand calls to the dispatcher and routes events and channel messages to the
// web views.
void install_dispatcher(host::AppHost &app);

} // namespace velok::kernel
