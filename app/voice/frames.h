#pragma once

#include <cstdint>
#include <cstdio>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace velok::voice {

// Event objects: keys come out in ascending byte order, whatever order they were added in.
using Event = nlohmann::json;

inline constexpr uint32_t kMaxFramePayload = 64u * 1024 * 1024;
// Samples of one 'S' frame at most: its payload is the rate and then the samples.
inline constexpr size_t kMaxSpeechFrameSamples = (kMaxFramePayload - 4) / 4;

struct Frame
{
    char kind = 0;
    std::string payload;
};

// Reads one frame: a kind byte, a little-endian 32-bit length and that many payload bytes.
core::Result<Frame> read_frame(std::FILE *in);

// Builds a frame's bytes (for the tests and tools that speak to the engine).
std::string encode_frame(char kind, std::string_view payload);

// The engine's standard output: whole frames, each flushed, never interleaved between threads.
class FrameOutput
{
public:
    explicit FrameOutput(std::FILE *out)
        : m_out(out)
    { }

    // Write failures are ignored: the engine runs on until its input ends.
    void write_frame(char kind, std::string_view payload);
    void emit_event(const Event &event);
    // The non-fatal {"type": "error", "message": message} of a worker.
    void emit_error(const std::string &message);
    // One 'S' frame, or several in order when the samples do not fit in one.
    void write_speech(int32_t sample_rate, const std::vector<float> &samples);

private:
    std::mutex m_lock;
    std::FILE *m_out;
};

// Little-endian 32-bit floats of an audio payload; 1 to 3 trailing bytes are ignored.
void append_samples(std::string_view payload, std::vector<float> &out);

} // namespace velok::voice
