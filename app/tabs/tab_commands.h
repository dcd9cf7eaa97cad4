#pragma once

#include <qcoro/qcorotask.h>

#include "core/json.h"
#include "core/result.h"

namespace velok::shell {
struct CommandContext;
}

namespace velok::tabs {

// Binds the tab commands to the catalogue.
void register_tabs_commands();

// The state snapshot's `tabs` and `activeId`.
QCoro::Task<json> tabs_snapshot(shell::CommandContext &ctx);
// The first tab of a run, on the home page, when the window has none yet.
QCoro::Task<core::Result<void>> open_first_tab(shell::CommandContext &ctx);

} // namespace velok::tabs
