#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "voice/backends.h"
#include "voice/frames.h"
#include "voice/work_queue.h"

namespace velok::voice {

struct Segment
{
    std::vector<float> samples;
    uint64_t at = 0; // start in milliseconds from the beginning of the stream
};

using SegmentQueue = WorkQueue<Segment>;

inline constexpr int32_t kDetectorWindow = 512;

// The detector's parameters from the configuration, each clamped to its useful range.
DetectorParams detector_params(const Config &config, const std::string &model_path);

// Lower bound first, then the upper one.
float clamp_to(float value, float low, float high);

// Feeds audio frames to the detector in whole windows and moves finished speech into the
// segment queue; main thread only.
class SegmentCutter
{
public:
    SegmentCutter(
        VoiceDetector &detector, SegmentQueue &queue, uint64_t max_backlog, FrameOutput &output)
        : m_detector(detector)
        , m_queue(queue)
        , m_max_backlog(max_backlog)
        , m_output(output)
    { }

    void feed_audio(std::string_view payload);
    void flush();
    const std::vector<float> &pending() const { return m_pending; }

private:
    void drain();

    VoiceDetector &m_detector;
    SegmentQueue &m_queue;
    uint64_t m_max_backlog;
    FrameOutput &m_output;
    std::vector<float> m_pending;
};

} // namespace velok::voice
