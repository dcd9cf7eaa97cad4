#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/result.h"
#include "voice/backends.h"
#include "voice/frames.h"
#include "voice/speakers.h"
#include "voice/work_queue.h"

namespace velok::voice {

struct SpeechJob
{
    std::string text;
    std::optional<uint64_t> speaker;
    uint64_t rank = 0;
    GenderCode gender = GenderCode::Unknown;
};

using SpeechQueue = WorkQueue<SpeechJob>;

struct Voice
{
    std::unique_ptr<Synthesizer> synthesizer;
    float speed = 1.0f;
    int32_t speaker_id = 0;
    GenderCode gender = GenderCode::Unknown;
};

// Thread count of a model: the configured one, else half the processors, between 1 and 8.
int32_t model_threads(int32_t configured, unsigned processors);

core::Result<Voice> load_voice(const TtsConfig &config, int32_t threads, Backends &backends);

std::vector<size_t> voices_of_gender(GenderCode wanted, const std::vector<GenderCode> &genders);

// The longest text spoken, in characters: far beyond any phrase, yet short enough that it is
// spoken within minutes.
inline constexpr size_t kMaxSpeechText = 4000;

// The longest part of a text synthesised at once, in characters. The library gives a text's
// speech only when all of it is made, so a long text is spoken part by part: the first part
// plays while the next is made, a speech frame stays small, and a quit waits for one part at
// most.
inline constexpr size_t kSpeechPartLength = 150;

// The parts of `text` in order: whole sentences, as many together as fit in `limit` characters;
// a longer sentence is cut after its last white space within the limit, or at the limit where
// it has none (a text written without spaces).
std::vector<std::string> speech_parts(std::string_view text, size_t limit);

inline constexpr float kVariantFactors[] = { 1.0f, 0.86f, 1.14f, 0.78f, 1.24f, 0.94f };

// Which voice and variant speaks a job: speakers keep theirs for the whole run.
class VoiceChooser
{
public:
    explicit VoiceChooser(std::vector<GenderCode> genders)
        : m_genders(std::move(genders))
    { }

    struct Choice
    {
        size_t voice = 0;
        float factor = 1.0f;
    };
    Choice choose(const SpeechJob &job);

private:
    std::vector<GenderCode> m_genders;
    std::map<uint64_t, std::pair<size_t, uint64_t>> m_assignment;
};

// The 'S' frame's rate for a synthesiser rate played back `factor` times faster.
uint32_t output_rate(float factor, int32_t sample_rate);

// 0.25 s of a 440 Hz tone at 22050 Hz, in place of speech in test mode.
std::vector<float> test_tone();

// Speaks every job of the queue until it is closed and empty. Once `quitting` is set, a text is
// spoken no further than the part being made (a job's first part is always spoken).
void speech_worker(std::vector<Voice> voices, bool test_tone_flag, SpeechQueue &queue,
    const std::atomic<bool> &quitting, FrameOutput &output);

} // namespace velok::voice
