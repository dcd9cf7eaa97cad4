#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace velok::voice {

struct AsrConfig
{
    std::string encoder;
    std::string decoder;
    std::string tokens;
};

struct MtConfig
{
    std::string kind;
    std::string dir;
    std::string spm;
    uint64_t beam = 2;
    float repetition_penalty = 1.1f;
};

struct TtsConfig
{
    std::string model;
    std::string tokens;
    std::string data_dir;
    float speed = 1.0f;
    int32_t speaker = 0;
    std::string gender;
};

struct SpeakersConfig
{
    std::optional<std::string> model;
    float threshold = 0.5f;
};

// Everything one engine run is told, from its first frame.
struct Config
{
    AsrConfig asr;
    std::optional<MtConfig> mt;
    std::optional<TtsConfig> tts;
    std::vector<TtsConfig> voices;
    std::optional<SpeakersConfig> speakers;
    std::string source;
    std::string target;
    float min_silence = 0.5f;
    float max_speech = 8.0f;
    float vad_threshold = 0.5f;
    uint64_t max_backlog = 0;
    int32_t threads = 0;
    bool test = false;
};

// Reads the configuration frame's payload: one JSON object, strictly typed; the failure names
// the key or value and ends with the line and column where reading stopped.
core::Result<Config> read_config(std::string_view payload);

} // namespace velok::voice
