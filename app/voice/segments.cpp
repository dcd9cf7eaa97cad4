/*
 * Cuts incoming audio into speech segments for the recognition queue. feed_audio gathers samples
 * and passes whole windows to the detector; flush ends the stream. Both call drain, which moves
 * finished speech into the bounded queue.
 */
#include "voice/segments.h"

namespace velok::voice {

float clamp_to(float value, float low, float high)
{
    if (value < low)
        return low;
    if (value > high)
        return high;
    return value;
}

DetectorParams detector_params(const Config &config, const std::string &model_path)
{
    DetectorParams p;
    p.model = model_path;
    p.threshold = clamp_to(config.vad_threshold, 0.1f, 0.95f);
    p.min_silence = clamp_to(config.min_silence, 0.1f, 3.0f);
    p.min_speech = 0.25f;
    p.window_size = kDetectorWindow;
    p.max_speech = clamp_to(config.max_speech, 2.0f, 30.0f);
    p.sample_rate = 16000;
    p.threads = 1;
    p.buffer_seconds = 60.0f;
    return p;
}

void SegmentCutter::feed_audio(std::string_view payload)
{
    append_samples(payload, m_pending);
    // Rounds down to whole windows: of 1300 pending samples 1024 are fed and 276 wait for the next
    // frame.
    const size_t whole = m_pending.size() / kDetectorWindow * kDetectorWindow;
    for (size_t i = 0; i < whole; i += kDetectorWindow)
        m_detector.accept(m_pending.data() + i, kDetectorWindow);
    m_pending.erase(m_pending.begin(), m_pending.begin() + static_cast<std::ptrdiff_t>(whole));
    drain();
}

void SegmentCutter::flush()
{
    m_detector.flush();
    // Must come before clear, so that speech completed by the flush is queued first.
    drain();
    m_detector.clear();
}

void SegmentCutter::drain()
{
    // Empty is asked before every front and pop: the library corrupts its heap on popping an
    // empty detector.
    while (!m_detector.empty()) {
        DetectedSegment found = m_detector.front();
        m_detector.pop();
        Segment segment;
        // The start counts samples, 16 to a millisecond: 32000 becomes 2000. A negative start
        // would wrap in the cast, hence 0.
        segment.at = found.start < 0 ? 0 : static_cast<uint64_t>(found.start) / 16;
        segment.samples = std::move(found.samples);
        m_queue.push_bounded(std::move(segment), m_max_backlog, [this](const Segment &dropped) {
            Event skipped;
            skipped["type"] = "skipped";
            skipped["at"] = dropped.at;
            m_output.emit_event(skipped);
        });
    }
}

} // namespace velok::voice
