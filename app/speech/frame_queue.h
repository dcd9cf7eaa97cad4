#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

namespace velok::speech {

// One frame to the engine: kind byte, payload length (u32 little-endian), payload.
using VoiceFrame = std::vector<std::uint8_t>;

VoiceFrame make_voice_frame(char kind, std::string_view payload);
VoiceFrame make_voice_frame(char kind, const std::uint8_t *payload, std::size_t size);

// At most this many bytes of audio frames (headers included) wait for the engine.
inline constexpr std::uint64_t k_audio_queue_cap = 192000;

// The engine's input of one session: producers push whole frames, the writer thread takes them
// in order. Shared by the session, its writer, the cloud worker and audio calls in progress.
struct VoiceFrameQueue
{
    std::mutex mutex;
    std::deque<VoiceFrame> frames;
    std::uint64_t audio_bytes = 0;
    bool closed = false;
    std::condition_variable wakeup;
};

// Appends the frame; for audio, drops the oldest queued audio while more than the cap waits
// (the new frame itself always goes in). A closed queue drops it.
void push_voice_frame(const std::shared_ptr<VoiceFrameQueue> &queue, VoiceFrame frame);
// No more frames go in; the writer still writes what is queued.
void close_voice_queue(VoiceFrameQueue &queue);
// The writer's side: blocks for the next frame; none once the queue is closed and empty.
std::optional<VoiceFrame> take_voice_frame(VoiceFrameQueue &queue);

} // namespace velok::speech
