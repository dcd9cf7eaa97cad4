/*
 * Builds the byte frames for the engine and runs the queue that carries them from producers to the
 * writer. Pushing and taking share the queue's mutex and keep audio_bytes equal to the size of the
 * queued 'A' frames, which is what lets old audio be dropped by byte count. Closing only refuses
 * new frames: a blocked taker wakes and goes on until the deque is empty.
 */
#include "speech/frame_queue.h"

#include <algorithm>

namespace velok::speech {

VoiceFrame make_voice_frame(char kind, const std::uint8_t *payload, std::size_t size)
{
    VoiceFrame f;
    f.reserve(size + 5);
    f.push_back(static_cast<std::uint8_t>(kind));
    const auto n = static_cast<std::uint32_t>(size);
    // Low byte first: a payload of 960 bytes (0x3C0) gives C0 03 00 00, and the whole frame is 965
    // bytes long.
    for (int i = 0; i < 4; ++i)
        f.push_back(static_cast<std::uint8_t>(n >> (8 * i)));
    f.insert(f.end(), payload, payload + size);
    return f;
}

VoiceFrame make_voice_frame(char kind, std::string_view payload)
{
    return make_voice_frame(
        kind, reinterpret_cast<const std::uint8_t *>(payload.data()), payload.size());
}

void push_voice_frame(const std::shared_ptr<VoiceFrameQueue> &queue, VoiceFrame frame)
{
    if (!queue || frame.empty())
        return;
    std::unique_lock lock(queue->mutex);
    if (queue->closed)
        return;
    if (frame.front() == 'A') {
        queue->audio_bytes += frame.size();
        // The oldest audio makes room, wherever it stands; other frames keep their places.
        while (queue->audio_bytes > k_audio_queue_cap) {
            auto oldest = std::find_if(queue->frames.begin(), queue->frames.end(),
                [](const VoiceFrame &f) { return f.front() == 'A'; });
            // The new frame is counted but not yet queued, so one larger than the cap ends the
            // loop here, with no other audio left.
            if (oldest == queue->frames.end())
                break;
            queue->audio_bytes -= oldest->size();
            queue->frames.erase(oldest);
        }
    }
    queue->frames.push_back(std::move(frame));
    lock.unlock();
    queue->wakeup.notify_one();
}

void close_voice_queue(VoiceFrameQueue &queue)
{
    {
        std::lock_guard lock(queue.mutex);
        queue.closed = true;
    }
    queue.wakeup.notify_all();
}

std::optional<VoiceFrame> take_voice_frame(VoiceFrameQueue &queue)
{
    std::unique_lock lock(queue.mutex);
    queue.wakeup.wait(lock, [&] { return !queue.frames.empty() || queue.closed; });
    if (queue.frames.empty())
        return std::nullopt;
    VoiceFrame f = std::move(queue.frames.front());
    queue.frames.pop_front();
    if (f.front() == 'A')
        queue.audio_bytes -= f.size();
    return f;
}

} // namespace velok::speech
