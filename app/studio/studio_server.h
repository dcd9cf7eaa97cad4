#pragma once

#include <QString>
#include <qcoro/qcorotask.h>

#include <optional>
#include <utility>
#include <vector>

#include "core/result.h"
#include "studio/studio_places.h"

namespace velok::studio {

struct StudioState;

// The environment as it is now.
StudioEnv current_studio_env();
// The server's base URL, never ending in "/".
QString studio_url(StudioState &state);
// The home the user chose in the settings, trimmed; none for the default.
std::optional<QString> custom_studio_home(StudioState &state);
std::optional<QString> studio_home_dir(StudioState &state);
std::optional<QString> find_studio_endpoint(StudioState &state);
// The studio's variables for a child, with its "tmp" folder made: only for a custom home.
std::vector<std::pair<QString, QString>> studio_child_env(StudioState &state);

// Whether the server answers its health path with a 2xx status within 3 s, through no proxy.
QCoro::Task<bool> studio_health_ok(StudioState &state);
// Whether the server this program started still runs; an ended one is forgotten.
bool studio_process_alive(StudioState &state);
// At exit: ends the server this program started, and whatever it started, without waiting.
void kill_studio_process(StudioState &state);

// Starts the server unless it answers already, and waits until it does: its base URL, or why
// not. At most one start spawns a process at a time; the others wait for it.
QCoro::Task<core::Result<QString>> start_studio_process(std::shared_ptr<StudioState> state);
// Probes every 0.7 s until the server answers; with `check_exit` a process that ended fails it.
QCoro::Task<core::Result<void>> wait_for_studio(StudioState &state, bool check_exit);

} // namespace velok::studio
