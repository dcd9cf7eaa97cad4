#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "speech/voice_modes.h"
#include "speech/voice_settings.h"

namespace velok::speech {

struct VoiceState;
struct VoiceModel;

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

// A voice session's choice, resolved once from a copy of the settings: the models and voices
// that the missing-model check lists and that the engine's configuration is built from.
struct VoiceChoice
{
    VoiceSettings settings;
    ResolvedVoiceSettings resolved;
    const VoiceModel *asr = nullptr; // none: the id is not in the catalogue
    const VoiceModel *mt = nullptr; // none: the id is not in the catalogue
    bool local = false; // the engine translates (else the translation service does)
    std::optional<std::string> voice; // the target language's voice, when speaking
    bool speakers = false; // speaking with a voice per speaker
    std::vector<VoicePick> pool; // the speakers' voices, when `speakers`
};

VoiceChoice resolve_voice_choice(VoiceState &state, VoiceSettings settings, bool local);

// The models the choice still lacks on disk, as rows {kind, id, name, mb}.
json voice_models_state(VoiceState &state, const VoiceChoice &choice);

} // namespace velok::speech
