#pragma once

#include <qcoro/qcorotask.h>

#include "core/json.h"

namespace velok::host {
class AppHost;
}

namespace velok::kernel {
struct CommandContext;
}

namespace velok::infra {

// Binds the infrastructure's commands, its share of the state snapshot, its menu actions and
// what the tab views need of it (request marking, the start page, page loads).
void register_infra_commands();
// The hooks that need the application: the tab views' request marking and page loads.
void install_infra_hooks(host::AppHost &app);

// The profile card's data: {configured, host, profile, avatars, customAvatar}.
QCoro::Task<json> profile_menu(host::AppHost &app);

// The snapshot's "infra" (the status object) and "profile".
QCoro::Task<json> infra_snapshot(kernel::CommandContext &ctx);

} // namespace velok::infra
