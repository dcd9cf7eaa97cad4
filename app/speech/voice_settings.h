#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "core/json.h"
#include "core/result.h"

namespace velok::speech {

// The user's preferences for simultaneous translation: the `voice` object of "settings.json".
// Zero in beam, repetitionPenalty, minSilence and maxSpeech and an empty asr or mt leave the
// value to the mode.
struct VoiceSettings
{
    std::string source = "auto";
    std::string target = "ru";
    std::string translator = "cloud";
    std::string mode = "fast";
    double duck = 0.8;
    double volume = 1.0;
    std::string asr;
    std::string mt;
    std::map<std::string, std::string> voices; // language code -> voice id
    std::map<std::string, std::string> gender_voices; // "code:male" / "code:female" -> voice id
    bool speakers = true;
    std::uint32_t beam = 0;
    double repetition_penalty = 0;
    double min_silence = 0;
    double max_speech = 0;
    double vad_threshold = 0.5;
    double speed = 1.0;
    bool speak = true;

    bool operator==(const VoiceSettings &) const = default;
};

// Reads an object (member by member, unknown keys skipped) or an array (values in field order,
// at most 18) strictly: a wrong type, null, a beam that is not a whole number token from 0 to
// 2^32-1, or a key given twice fails the whole read. Nothing is clamped.
core::Result<VoiceSettings> voice_settings_from_value(const json &value);

// The record as "settings.json" keeps it, with the 18 keys in field order; also the form the
// front-end reads.
json serialize_voice_settings(const VoiceSettings &settings);

// The record a stored `voice` value gives: a field that does not read takes its default, so one
// bad value costs only itself; voice ids that break the rule are dropped.
VoiceSettings deserialize_voice_settings(const json &stored);

// Drop the entries whose key is no voice language (or no language, ":" and "male"/"female")
// or whose value is no valid voice id.
void retain_valid_voices(std::map<std::string, std::string> &voices);
void retain_valid_gender_voices(std::map<std::string, std::string> &voices);

// Merges a `voice` patch of `settings_update` into the record and brings every field into its
// range. A merged object that does not read changes nothing.
void patch_voice_settings(VoiceSettings &settings, const json &patch);

} // namespace velok::speech
