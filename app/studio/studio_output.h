#pragma once

#include <QString>

#include <memory>
#include <string_view>

#include "core/json.h"

namespace velok::studio {

struct StudioState;

// Sends a studio event to the UI; a failure is ignored.
void emit_studio(StudioState &state, std::string_view event, const json &payload);
// Keeps a line of output (its end trimmed; an empty one is dropped) and sends it as
// "studio:log".
void pump_studio_log(StudioState &state, const QString &line);
// Starts a detached thread that turns what arrives on `fd` into log lines until the pipe ends,
// then closes it.
void start_output_reader(std::shared_ptr<StudioState> state, int fd);

} // namespace velok::studio
