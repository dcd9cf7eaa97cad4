#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/result.h"
#include "speech/frame_queue.h"

namespace velok::os {
class ChildProcess;
}

namespace velok::speech {

// The marker a placeholder file carries where the engine was not built.
inline constexpr char k_engine_placeholder[] = "VELOK-VOICE-MISSING";
// The largest payload the engine is allowed to send; a longer one means its output is broken.
inline constexpr std::uint32_t k_max_engine_payload = 64u * 1024 * 1024;

// The first candidate that is a regular file of at least 19 bytes that is not the placeholder
// and that this process may execute.
std::optional<std::filesystem::path> pick_voice_engine(
    const std::vector<std::filesystem::path> &candidates);
// VELOK_VOICE_BIN, then "voice/velok-voice" and "velok-voice" beside this program.
std::optional<std::filesystem::path> find_voice_helper();

// Beside the engine: the program that opens its translation module (which carries CTranslate2)
// as the engine would, with every library the module needs, and says whether it could: exit
// code 0, else 1 and the reason on one line.
inline constexpr char k_translation_check[] = "velok-voice-mt-check";
// How long the check may take before it counts as failed.
inline constexpr std::chrono::seconds k_translation_check_limit { 20 };
// Whether the engine at `engine` can translate on the computer; the failure is the reason.
core::Result<void> check_local_translation(const std::filesystem::path &engine);
// The same for the engine that a session would start.
core::Result<void> local_translation_available();

// Writes the queue's frames to the engine's input in order until the queue is closed and empty
// or a write fails (then the queue is closed); closes the pipe at the end.
void voice_writer_thread(std::shared_ptr<VoiceFrameQueue> queue, int input);

// One frame the engine wrote.
struct EngineFrame
{
    char kind = 0;
    std::string payload;
};
// Reads one whole frame; none at the end of the output, on a read error or on a payload over
// the limit.
std::optional<EngineFrame> read_engine_frame(int output);

// Float samples (little-endian) to 16-bit little-endian PCM: clamped to [-1, 1], times 32767,
// truncated; NaN gives 0. A trailing part of a sample is ignored.
std::string speech_to_pcm16(std::string_view samples);
// The page call that plays one speech frame ('S' payload: u32 rate, then the samples); none
// for a payload of 4 bytes or fewer.
std::optional<std::string> speech_play_script(std::string_view payload);

// How long a stopped engine has to end by itself.
inline constexpr std::chrono::milliseconds k_engine_grace { 1500 };
// Waits for the stopped engine to end; kills it, whatever it is doing, once its grace time has
// passed, and waits for it.
void reap_voice_engine(std::shared_ptr<os::ChildProcess> child);

} // namespace velok::speech
