#pragma once

#include <qcoro/qcorotask.h>

#include "core/json.h"

namespace velok::studio {

struct StudioState;

// The status the settings pane draws from, built anew from the state, the settings, the file
// system and a fresh health probe.
QCoro::Task<json> studio_status_json(StudioState &state);
// Builds the status and sends it as "studio:state".
QCoro::Task<void> emit_studio_state(StudioState &state);

} // namespace velok::studio
