#pragma once

#include <qcoro/qcorotask.h>

#include <functional>
#include <optional>
#include <string>

#include "core/json.h"
#include "core/result.h"
#include "kernel/command.h"

namespace velok::kernel {

// The members of the state snapshot, in the order they are written. Every one is there from the
// start; a subsystem fills its own with a part.
inline constexpr const char *k_snapshot_keys[] = { "tabs", "activeId", "infra", "profile",
    "settings", "platform", "frameless", "micActive", "notifications", "version", "languages" };

// A subsystem's share of the snapshot: an object of some of the keys above (other members are
// ignored). Parts run one after another on the runtime; each takes its own locks briefly.
using SnapshotPart = std::function<QCoro::Task<json>(CommandContext &ctx)>;
void add_snapshot_part(SnapshotPart part);

// The snapshot that `get_state` answers and `ui_ready` extends with its notice.
QCoro::Task<json> state_snapshot(CommandContext &ctx);

// What `ui_ready` needs of the tab and settings subsystems, installed when they land.
// Makes the first tab when there is none; a failure fails `ui_ready`.
using FirstTabHook = std::function<QCoro::Task<core::Result<void>>(CommandContext &ctx)>;
void set_first_tab_hook(FirstTabHook hook);
// Records the version as the settings' last version; returns the previous one when it changed.
using VersionRecorder
    = std::function<std::optional<std::string>(CommandContext &ctx, const std::string &version)>;
void set_version_recorder(VersionRecorder recorder);

// The settings rule behind the recorder: sets `last_version` and returns the previous value
// when it differs.
std::optional<std::string> record_version(std::string &last_version, const std::string &version);

// The hooks as installed (empty when none is).
FirstTabHook first_tab_hook();
VersionRecorder version_recorder();

} // namespace velok::kernel
