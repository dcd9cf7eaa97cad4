#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/result.h"
#include "voice/backends.h"

namespace velok::voice {

enum class GenderCode : uint8_t { Male = 0, Female = 1, Unknown = 2 };

GenderCode gender_code(const std::string &text);

struct SpeakerEntry
{
    std::vector<float> centroid; // unit length, or empty
    uint64_t segments = 0;
    uint64_t male_votes = 0;
    uint64_t female_votes = 0;
};

struct SpeakerResult
{
    uint64_t speaker = 0;
    uint64_t rank = 0;
    GenderCode gender = GenderCode::Unknown;
};

// Pitch of 16 kHz speech in Hz, from autocorrelation at 8 kHz; none for silence, short or
// unvoiced audio.
std::optional<float> estimate_pitch(const std::vector<float> &samples);

// The speakers heard during one run; the recognition worker alone uses it.
class SpeakerTracker
{
public:
    SpeakerTracker(std::unique_ptr<EmbeddingExtractor> extractor, float threshold);

    SpeakerResult identify(const std::vector<float> &samples);

    const std::vector<SpeakerEntry> &speakers() const { return m_speakers; }
    float threshold() const { return m_threshold; }
    bool has_extractor() const { return m_extractor != nullptr; }

private:
    std::optional<GenderCode> majority(const SpeakerEntry &entry) const;
    uint64_t speaker_for_gender(GenderCode wanted);
    uint64_t short_segment_speaker(std::optional<GenderCode> verdict);
    uint64_t rank_of(uint64_t index) const;

    std::unique_ptr<EmbeddingExtractor> m_extractor;
    std::optional<uint64_t> m_last;
    std::vector<SpeakerEntry> m_speakers;
    float m_threshold;
};

// Checks the model file and creates the tracker; a missing or unusable model is a failure.
core::Result<std::unique_ptr<SpeakerTracker>> new_speaker_tracker(
    const std::optional<std::string> &model, float threshold, int32_t threads, Backends &backends);

} // namespace velok::voice
