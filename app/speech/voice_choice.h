#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "speech/voice_settings.h"

namespace velok::speech {

struct VoiceState;

struct VoicePick
{
    std::string id;
    std::optional<std::string> gender; // "male", "female" or none

    bool operator==(const VoicePick &) const = default;
};

// The voice that speaks a language: the settings' pick, else the smallest installed voice of
// the language, else the built-in default, else the hub's first "-medium" (or first) voice.
std::optional<std::string> default_voice_for_language(
    const VoiceSettings &settings, VoiceState &state, std::string_view language);

// The default voice first, then up to two voices per gender ("male", then "female").
std::vector<VoicePick> voices_for_language(
    VoiceState &state, const VoiceSettings &settings, std::string_view language);

// The models these settings still lack on disk, as rows {kind, id, name, mb}.
json voice_models_state(VoiceState &state, const VoiceSettings &settings, bool local);

} // namespace velok::speech
