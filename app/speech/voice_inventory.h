#pragma once

#include <cstdint>
#include <string_view>

#include "core/json.h"
#include "core/result.h"
#include "speech/catalogue.h"
#include "speech/voice_settings.h"

namespace velok::speech {

struct VoiceState;
struct VoicePick;

// The machine as the modes see it: total memory in whole GiB (rounded to nearest) and the
// processors this program may use; measured once per run.
struct SystemCapacity
{
    std::uint32_t ram_gb = 0;
    std::uint32_t cores = 1;
};
SystemCapacity system_capacity();
// The rounding rule on its own: bytes to GiB, halves away from zero, within 32 bits.
std::uint32_t ram_gb_of(double bytes);

json voice_modes_json(const SystemCapacity &system);
json voice_model_entry_json(
    VoiceState &state, std::string_view kind, const VoiceModel &row, std::string_view chosen);
json voice_pool_json(VoiceState &state, const std::vector<VoicePick> &pool);

// What `voice_state` answers: settings, resolution, models, voices, modes, the session.
// `local_translation` is the engine's answer whether it can translate on the computer
// (`local_translation_available`), asked by the caller off the main thread.
json voice_state_json(
    VoiceState &state, const SystemCapacity &system, const core::Result<void> &local_translation);

// Deletes a model's or voice's folder; refused while a session runs.
core::Result<void> remove_voice_model(
    VoiceState &state, std::string_view kind, std::string_view id);

} // namespace velok::speech
