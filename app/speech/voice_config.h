#pragma once

#include "core/json.h"
#include "core/result.h"
#include "speech/voice_settings.h"

namespace velok::speech {

struct VoiceState;
struct VoiceChoice;

// The engine's configuration (the 'C' frame) for this choice: model paths under the models
// folder, the mode's timing, the voices. Fails with "unknown speech model" or "unknown
// translation model" for ids outside the catalogue.
core::Result<json> build_voice_config(VoiceState &state, const VoiceChoice &choice, bool test);

// Equal as configurations: the same members with equal values, numbers only of the same kind.
bool same_voice_config(const json &a, const json &b);

} // namespace velok::speech
