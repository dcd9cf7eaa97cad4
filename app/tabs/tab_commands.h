#pragma once

#include <qcoro/qcorotask.h>

#include "core/json.h"
#include "core/result.h"

namespace velok::kernel {
struct CommandContext;
}

namespace velok::tabs {

// Binds the tab commands to the catalogue.
void register_tabs_commands();

// The state snapshot's `tabs` and `activeId`.
QCoro::Task<json> tabs_snapshot(kernel::CommandContext &ctx);
// The first tab of a run, on the home page, when the window has none yet.
QCoro::Task<core::Result<void>> open_first_tab(kernel::CommandContext &ctx);

} // namespace velok::tabs
