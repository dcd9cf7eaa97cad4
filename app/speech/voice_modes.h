#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace velok::speech {

struct VoiceSettings;

// A quality preset of simultaneous translation.
struct VoiceMode
{
    std::string_view id;
    std::string_view label; // Russian
    std::string_view description; // Russian
    std::string_view asr;
    std::string_view mt;
    double min_silence;
    double max_speech;
    std::uint32_t beam;
    std::uint32_t max_backlog; // 0: no limit
    std::uint32_t ram_gb;
    std::uint32_t cores;
};

std::span<const VoiceMode> voice_modes();
// Exact, case-sensitive.
const VoiceMode *find_voice_mode(std::string_view id);

// The values a session runs with: the mode's, where the settings leave them unset.
struct ResolvedVoiceSettings
{
    std::string asr;
    std::string mt;
    double repetition_penalty = 1.1;
    double min_silence = 0;
    double max_speech = 0;
    std::uint32_t beam = 0;
    std::uint32_t max_backlog = 0;
};

ResolvedVoiceSettings resolve_voice_settings(const VoiceSettings &settings);

} // namespace velok::speech
