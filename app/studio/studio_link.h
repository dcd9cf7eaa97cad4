#pragma once

#include <qcoro/qcorotask.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/result.h"

namespace velok::studio {

struct StudioState;

// Tests a key (or the stored one, when `key` is blank) against the studio's model list,
// starting the studio first; seals a new key that passed. The ids, loaded models first.
QCoro::Task<core::Result<std::vector<std::string>>> studio_connect(
    std::shared_ptr<StudioState> state, std::string key);

// The agent link: the agent's chat-completions proxy and its model listing call these two with
// the agent's base URL, so that the studio's key replaces the agent's and the studio starts when
// the agent needs it.
// The stored studio key when `base_url` is the studio's API, else nothing.
std::optional<std::string> studio_key_for_base_url(StudioState &state, const std::string &base_url);
// When `base_url` is the studio's API and the studio is installed but silent, starts it and
// waits until it answers.
QCoro::Task<core::Result<void>> ensure_studio_running(
    std::shared_ptr<StudioState> state, std::string base_url);

} // namespace velok::studio
