/*
 * Tests the pitch estimate and the assignment of speech segments to speakers, on audio computed in
 * the test. A tone's frequency settles whether a segment counts as male or female, and a table in
 * place of the embedding model decides which voice print it gets. The tracker remembers its
 * speakers and the last one heard, so within a test the order of the `identify` calls is part of
 * what is checked.
 */
#include <cmath>
#include <gtest/gtest.h>
#include <numbers>

#include "fakes.h"
#include "voice/speakers.h"

namespace velok::voice {
namespace {

// A sine at 16 kHz: 0.8 s gives 12800 samples. The default amplitude is well above the level at
// which the estimate gives up.
std::vector<float> tone(double hz, double seconds, float amplitude = 0.5f)
{
    std::vector<float> out(static_cast<size_t>(seconds * 16000));
    for (size_t i = 0; i < out.size(); ++i)
        out[i] = amplitude * static_cast<float>(std::sin(2 * std::numbers::pi * hz * i / 16000.0));
    return out;
}

TEST(EstimatePitch, TonesAndTheirVerdicts)
{
    auto low = estimate_pitch(tone(100, 1));
    ASSERT_TRUE(low);
    EXPECT_FLOAT_EQ(*low, 100.0f); // lag 80 at 8 kHz
    auto high = estimate_pitch(tone(250, 1));
    ASSERT_TRUE(high);
    EXPECT_FLOAT_EQ(*high, 250.0f); // lag 32
    // 166 Hz does not fall on a whole lag at 8 kHz: 8000 / 166 is about 48.2, and lag 48 gives
    // 166.7 Hz. The range accepts lags 47 (170.2 Hz) to 50 (160 Hz).
    auto middle = estimate_pitch(tone(166, 1));
    ASSERT_TRUE(middle);
    EXPECT_GE(*middle, 160.0f);
    EXPECT_LE(*middle, 172.0f);
}

TEST(EstimatePitch, NoPitchForShortQuietOrNoisyAudio)
{
    // 905 samples are about 57 ms, too short for an estimate.
    EXPECT_FALSE(estimate_pitch(std::vector<float>(905, 0.3f)));
    // The same tone is recognised at the default amplitude above, so only its level is the reason
    // here.
    EXPECT_FALSE(estimate_pitch(tone(100, 1, 0.0005f)));
    EXPECT_FALSE(estimate_pitch(std::vector<float>(16000, 0.0f)));
    // Alternating signs at the sample rate: nothing periodic in the pitch range.
    std::vector<float> noise(16000);
    // A fixed seed gives the same noise on each run, and the unsigned arithmetic wraps by
    // definition. The top 24 bits divided by 2^24 lie in [0, 1), so the samples lie in [-0.5,
    // 0.5).
    uint32_t state = 12345;
    for (auto &s : noise) {
        state = state * 1664525u + 1013904223u;
        s = static_cast<float>(state >> 8) / 16777216.0f - 0.5f;
    }
    EXPECT_FALSE(estimate_pitch(noise));
}

TEST(SpeakerTracker, WithoutEmbeddingsSpeakersFollowGender)
{
    // Without an extractor there are no voice prints, so the pitch alone has to tell speakers
    // apart.
    SpeakerTracker tracker(nullptr, 0.5f);
    auto first = tracker.identify(tone(100, 1));
    EXPECT_EQ(first.speaker, 0u);
    EXPECT_EQ(first.gender, GenderCode::Male);
    EXPECT_EQ(first.rank, 0u);
    EXPECT_EQ(tracker.speakers()[0].male_votes, 2u); // created with a vote, then booked

    auto second = tracker.identify(tone(250, 1));
    EXPECT_EQ(second.speaker, 1u);
    EXPECT_EQ(second.gender, GenderCode::Female);
    EXPECT_EQ(second.rank, 0u);

    EXPECT_EQ(tracker.identify(tone(100, 1)).speaker, 0u);
    // Undecided goes to the gender of the last speaker.
    auto undecided = tracker.identify(std::vector<float>(16000, 0.0f));
    EXPECT_EQ(undecided.speaker, 0u);
    // Ten more segments that alternate between low and high tones have to fall to the two known
    // speakers, so this mode does not grow a speaker for each new pitch.
    for (int i = 0; i < 5; ++i) {
        tracker.identify(tone(90 + i, 1));
        tracker.identify(tone(260 + i, 1));
    }
    EXPECT_EQ(tracker.speakers().size(), 2u);
}

TEST(SpeakerTracker, AnUndecidedFirstSegmentMakesAFemaleSpeaker)
{
    SpeakerTracker tracker(nullptr, 0.5f);
    auto result = tracker.identify(std::vector<float>(8000, 0.0f));
    EXPECT_EQ(result.speaker, 0u);
    EXPECT_EQ(result.gender, GenderCode::Female);
    // One vote and not two: the speaker is created with a vote, but a segment without a pitch adds
    // none of its own.
    EXPECT_EQ(tracker.speakers()[0].female_votes, 1u);
}

// Embeddings chosen by the caller for each segment, by its first sample.
class TableExtractor : public EmbeddingExtractor
{
public:
    std::map<int, std::vector<float>> table;
    std::optional<std::vector<float>> compute(const std::vector<float> &samples) override
    {
        // The key travels in the sample at index 1, in thousandths, so a segment needs at least
        // two samples. Rounding undoes the float error: 0.003 gives 3 again. A plain tone's second
        // sample matches no key used here, such as 49 for 250 Hz, and so gives no print.
        auto found = table.find(static_cast<int>(std::lround(samples[1] * 1000)));
        if (found == table.end())
            return std::nullopt;
        return found->second;
    }
};

// A segment that the table extractor knows by `key`, with the pitch of `hz`.
std::vector<float> voiced(int key, double hz, double seconds)
{
    auto samples = tone(hz, seconds);
    samples[1] = static_cast<float>(key) / 1000.0f;
    return samples;
}

TEST(SpeakerTracker, EmbeddingsSplitVoicesAndAveragePrints)
{
    auto extractor = std::make_unique<TableExtractor>();
    // The table is filled through this pointer before the extractor moves into the tracker, which
    // owns it from then on.
    auto *table = extractor.get();
    table->table[1] = { 1, 0, 0, 0 };
    table->table[2] = { 0, 1, 0, 0 };
    // Close to key 1, with a cosine of about 0.994, and far from key 2, at about 0.11. With the
    // threshold of 0.5 it has to join speaker 0. The pitch is the same throughout, so only the
    // prints can separate the voices.
    table->table[3] = { 0.9f, 0.1f, 0, 0 };
    SpeakerTracker tracker(std::move(extractor), 0.5f);
    EXPECT_EQ(tracker.identify(voiced(1, 100, 1.2)).speaker, 0u);
    EXPECT_EQ(tracker.identify(voiced(2, 100, 1.2)).speaker, 1u);
    auto near_first = tracker.identify(voiced(3, 100, 1.2));
    EXPECT_EQ(near_first.speaker, 0u);
    EXPECT_EQ(near_first.rank, 0u);
    // Second male speaker: rank 1.
    EXPECT_EQ(tracker.identify(voiced(2, 100, 1.2)).rank, 1u);
    // The average has to be scaled back to length 1, and its second component, zero in the first
    // print, shows that the third segment was really mixed in.
    const auto &centroid = tracker.speakers()[0].centroid;
    double length = 0;
    for (float c : centroid)
        length += double(c) * c;
    EXPECT_NEAR(length, 1.0, 1e-5);
    EXPECT_GT(centroid[1], 0.0f);
}

// Segments of 0.8 s are too short for a voice print and those of 1.2 s are long enough. The calls
// build on each other: they leave speaker 0 female and speakers 1 and 2 male, which the short
// segments at the end rely on.
TEST(SpeakerTracker, ShortSegmentsStayWithTheLastSpeakerUnlessPitchDisagrees)
{
    auto extractor = std::make_unique<TableExtractor>();
    extractor->table[1] = { 1, 0, 0, 0 };
    extractor->table[2] = { 0, 1, 0, 0 };
    extractor->table[3] = { 0, 0, 1, 0 };
    SpeakerTracker tracker(std::move(extractor), 0.5f);
    // A short first segment makes a speaker without a voice print.
    EXPECT_EQ(tracker.identify(tone(250, 0.8)).speaker, 0u);
    EXPECT_TRUE(tracker.speakers()[0].centroid.empty());
    // Its print is taken by the first segment long enough for one.
    EXPECT_EQ(tracker.identify(voiced(1, 250, 1.2)).speaker, 0u);
    EXPECT_EQ(tracker.identify(voiced(2, 100, 1.2)).speaker, 1u);
    EXPECT_EQ(tracker.identify(voiced(3, 100, 1.2)).speaker, 2u);
    // Last speaker 2 is male: a short female segment goes to the last female-majority speaker.
    EXPECT_EQ(tracker.identify(tone(250, 0.8)).speaker, 0u);
    // An undecided short segment stays with the last speaker.
    EXPECT_EQ(tracker.identify(std::vector<float>(12800, 0.0f)).speaker, 0u);
    // A male one right after speaker 0 goes to the highest male speaker.
    EXPECT_EQ(tracker.identify(tone(100, 0.8)).speaker, 2u);
}

TEST(SpeakerTracker, NoMoreThanEightSpeakers)
{
    auto extractor = std::make_unique<TableExtractor>();
    auto *table = extractor.get();
    // Nine prints at right angles to each other: each pair has a cosine of 0, below the threshold,
    // so each would be a new speaker if there were room.
    for (int i = 0; i < 9; ++i) {
        std::vector<float> v(16, 0.0f);
        v[i] = 1.0f;
        table->table[i + 1] = v;
    }
    SpeakerTracker tracker(std::move(extractor), 0.5f);
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(tracker.identify(voiced(i + 1, 100, 1.1)).speaker, static_cast<uint64_t>(i));
    // With eight speakers in place, the ninth voice has to go to one of them. The test leaves open
    // which one.
    const auto ninth = tracker.identify(voiced(9, 100, 1.1));
    EXPECT_LT(ninth.speaker, 8u);
    EXPECT_EQ(tracker.speakers().size(), 8u);
}

TEST(SpeakerTracker, ThresholdIsKeptInRangeAndModelsChecked)
{
    // Values outside 0.2 to 0.9 are moved to the nearer bound, and 0.6 shows that a value inside
    // stays as it is.
    EXPECT_EQ(SpeakerTracker(nullptr, 0.1f).threshold(), 0.2f);
    EXPECT_EQ(SpeakerTracker(nullptr, 0.95f).threshold(), 0.9f);
    EXPECT_EQ(SpeakerTracker(nullptr, 0.6f).threshold(), 0.6f);

    test::FakeBackends backends;
    // An empty path means no model: the tracker is made without an extractor, and that is not an
    // error.
    auto none = new_speaker_tracker(std::string(), 0.5f, 4, backends);
    ASSERT_TRUE(none);
    EXPECT_FALSE((*none)->has_extractor());
    auto missing = new_speaker_tracker(std::string("/nonexistent/speaker.onnx"), 0.5f, 4, backends);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "speaker model is missing: /nonexistent/speaker.onnx");
    backends.failures["extractor"] = "bad model";
    // This file exists, so the check for a missing model passes and the backend's own failure
    // comes through, with a prefix that says which model it was.
    auto bad
        = new_speaker_tracker(std::string(VELOK_VOICE_FIXTURES "/speaker.onnx"), 0.5f, 0, backends);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(), "speaker model: bad model");
    // A single entry shows that neither the empty path nor the missing file reached the backend.
    // The last argument was 0 and arrives as 1.
    EXPECT_EQ(backends.calls, std::vector<std::string> { "extractor:1" });
}

} // namespace
} // namespace velok::voice
