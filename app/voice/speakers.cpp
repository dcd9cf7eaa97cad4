/*
 * Decides which speaker a segment of speech belongs to and whether the voice counts as male or
 * female. A pitch estimate gives each segment a verdict or none. With an embedding model, segments
 * of a second or more are matched against stored speaker centroids; shorter ones, or all of them
 * without a model, fall back on pitch and the last speaker. Votes gathered per speaker settle the
 * gender, and a speaker's number is its index in m_speakers, so entries are appended and not
 * removed.
 */
#include "voice/speakers.h"

#include <algorithm>
#include <cmath>

#include "voice/model_checks.h"

namespace velok::voice {

namespace {

// Counted in samples at 8 kHz, after estimate_pitch halves the rate: a frame is 40 ms and a hop 20
// ms. Lags 20 to 133 cover 8000/20 = 400 Hz down to about 60 Hz.
constexpr size_t kFrame = 320;
constexpr size_t kHop = 160;
constexpr size_t kMinLag = 20;
constexpr size_t kMaxLag = 133;
constexpr size_t kFrameSpan = 453; // frame plus the longest lag
constexpr size_t kMaxSpeakers = 8;

// Scales to length 1, so that a dot product of two such vectors is their cosine similarity. A zero
// vector stays as it is, avoiding division by zero.
void normalize(std::vector<float> &v)
{
    double sum = 0;
    for (float x : v)
        sum += double(x) * x;
    const double length = std::sqrt(sum);
    if (length == 0)
        return;
    for (float &x : v)
        x = static_cast<float>(x / length);
}

// Pitches from 160 to 172 Hz are left undecided: 165 gives no verdict and casts no vote.
std::optional<GenderCode> verdict_of(std::optional<float> pitch)
{
    if (!pitch)
        return std::nullopt;
    if (*pitch < 160.0f)
        return GenderCode::Male;
    if (*pitch > 172.0f)
        return GenderCode::Female;
    return std::nullopt;
}

} // namespace

GenderCode gender_code(const std::string &text)
{
    if (text == "male")
        return GenderCode::Male;
    if (text == "female")
        return GenderCode::Female;
    return GenderCode::Unknown;
}

// Expects 16 kHz samples. Finds the pitch of each voiced frame by normalised autocorrelation and
// returns the median, so a few wrong frames do not move it. Too short, too quiet or too few voiced
// frames give nullopt.
std::optional<float> estimate_pitch(const std::vector<float> &s)
{
    std::vector<float> x(s.size() / 2);
    for (size_t i = 0; i < x.size(); ++i)
        x[i] = (s[2 * i] + s[2 * i + 1]) * 0.5f;
    if (x.size() < kFrameSpan)
        return std::nullopt;
    float peak = 0;
    for (float v : x)
        peak = std::max(peak, std::fabs(v));
    if (peak < 0.001f)
        return std::nullopt;

    std::vector<float> pitches;
    std::vector<double> r(kMaxLag + 1, 0.0);
    // The bound leaves room for the longest lag: the last index read is o + 133 + 319 = o + 452.
    for (size_t o = 0; o + kFrameSpan <= x.size(); o += kHop) {
        double e = 0;
        for (size_t i = 0; i < kFrame; ++i)
            e += double(x[o + i]) * x[o + i];
        // Skips frames quieter than 8% of the peak. It also excludes e = 0, which would make the
        // divisor below zero.
        if (!(std::sqrt(e / kFrame) > 0.08 * peak))
            continue;
        for (size_t k = kMinLag; k <= kMaxLag; ++k) {
            double f = 0;
            double c = 0;
            for (size_t i = 0; i < kFrame; ++i) {
                const double shifted = x[o + k + i];
                f += shifted * shifted;
                c += double(x[o + i]) * shifted;
            }
            r[k] = f > 0 ? c / std::sqrt(f * e) : 0.0;
        }
        double best = 0;
        size_t best_lag = 0;
        for (size_t k = kMinLag; k <= kMaxLag; ++k) {
            if (r[k] > best) {
                best = r[k];
                best_lag = k;
            }
        }
        if (best_lag == 0 || !(best > 0.6))
            continue;
        // An octave below the true pitch correlates almost as well; take the earliest strong peak.
        size_t lag = best_lag;
        // With the best score 0.95 at lag 80 (100 Hz), a local peak of 0.90 at lag 40 passes 0.92
        // * 0.95 = 0.874, so 200 Hz is taken.
        for (size_t l = kMinLag; l < best_lag; ++l) {
            if (r[l] >= 0.92 * best && r[l] >= r[l + 1] && (l == kMinLag || r[l] >= r[l - 1])) {
                lag = l;
                break;
            }
        }
        pitches.push_back(8000.0f / static_cast<float>(lag));
    }
    if (pitches.size() < 5)
        return std::nullopt;
    std::sort(pitches.begin(), pitches.end());
    return pitches[pitches.size() / 2];
}

SpeakerTracker::SpeakerTracker(std::unique_ptr<EmbeddingExtractor> extractor, float threshold)
    : m_extractor(std::move(extractor))
    , m_threshold(std::min(0.9f, std::max(0.2f, threshold)))
{ }

// No votes means no gender yet; equal votes, such as 2 to 2, count as male.
std::optional<GenderCode> SpeakerTracker::majority(const SpeakerEntry &entry) const
{
    if (entry.male_votes == 0 && entry.female_votes == 0)
        return std::nullopt;
    return entry.female_votes > entry.male_votes ? GenderCode::Female : GenderCode::Male;
}

// Used when there is no embedding model. A new entry starts with one vote, so the next search for
// that gender finds it.
uint64_t SpeakerTracker::speaker_for_gender(GenderCode wanted)
{
    for (size_t i = 0; i < m_speakers.size(); ++i) {
        if (majority(m_speakers[i]) == wanted)
            return i;
    }
    SpeakerEntry entry;
    (wanted == GenderCode::Female ? entry.female_votes : entry.male_votes) = 1;
    m_speakers.push_back(std::move(entry));
    return m_speakers.size() - 1;
}

// Stays with the last speaker unless the verdict contradicts that speaker's majority; then the
// most recently added entry of the heard gender wins, if there is one. The very first segment adds
// an entry without a centroid, which identify can fill later.
uint64_t SpeakerTracker::short_segment_speaker(std::optional<GenderCode> verdict)
{
    if (!m_last) {
        m_speakers.emplace_back();
        return m_speakers.size() - 1;
    }
    if (!verdict)
        return *m_last;
    const auto last_majority = majority(m_speakers[*m_last]);
    if (last_majority && *last_majority != *verdict) {
        for (size_t i = m_speakers.size(); i-- > 0;) {
            if (majority(m_speakers[i]) == verdict)
                return i;
        }
    }
    return *m_last;
}

// Counts earlier entries with the same majority: for male, female, male, index 2 has rank 1. Ranks
// can shift as votes change.
uint64_t SpeakerTracker::rank_of(uint64_t index) const
{
    const auto gender = majority(m_speakers[index]);
    uint64_t rank = 0;
    for (uint64_t i = 0; i < index; ++i) {
        if (majority(m_speakers[i]) == gender)
            ++rank;
    }
    return rank;
}

SpeakerResult SpeakerTracker::identify(const std::vector<float> &samples)
{
    const auto verdict = verdict_of(estimate_pitch(samples));
    uint64_t chosen = 0;
    if (!m_extractor) {
        if (verdict) {
            chosen = speaker_for_gender(*verdict);
        } else if (m_last) {
            const auto last_majority = majority(m_speakers[*m_last]);
            chosen = last_majority ? speaker_for_gender(*last_majority) : *m_last;
        } else {
            chosen = speaker_for_gender(GenderCode::Female);
        }
    } else {
        std::optional<std::vector<float>> embedding;
        if (samples.size() >= 16000)
            embedding = m_extractor->compute(samples);
        if (!embedding || embedding->empty()) {
            chosen = short_segment_speaker(verdict);
        } else {
            std::vector<float> &e = *embedding;
            normalize(e);
            std::optional<size_t> best;
            double best_similarity = 0;
            for (size_t i = 0; i < m_speakers.size(); ++i) {
                const auto &c = m_speakers[i].centroid;
                // Also skips entries whose centroid is still empty.
                if (c.size() != e.size())
                    continue;
                double dot = 0;
                for (size_t j = 0; j < e.size(); ++j)
                    dot += double(c[j]) * e[j];
                if (!best || dot >= best_similarity) {
                    best = i;
                    best_similarity = dot;
                }
            }
            // Once eight speakers exist, the closest one is taken even below the threshold, so
            // similarity no longer adds speakers.
            if (best && (best_similarity >= m_threshold || m_speakers.size() >= kMaxSpeakers)) {
                auto &entry = m_speakers[*best];
                // Running mean weighted by past segments: after three, the new vector counts for a
                // quarter. The mean of unit vectors is shorter than 1, so it is normalised again.
                const double w = entry.segments == 0 ? 1.0 : double(entry.segments);
                for (size_t j = 0; j < e.size(); ++j)
                    entry.centroid[j]
                        = static_cast<float>((entry.centroid[j] * w + e[j]) / (w + 1));
                normalize(entry.centroid);
                chosen = *best;
            } else {
                auto empty = std::find_if(m_speakers.begin(), m_speakers.end(),
                    [](const SpeakerEntry &s) { return s.centroid.empty(); });
                if (empty != m_speakers.end()) {
                    empty->centroid = e;
                    chosen = static_cast<uint64_t>(empty - m_speakers.begin());
                } else {
                    SpeakerEntry entry;
                    entry.centroid = e;
                    m_speakers.push_back(std::move(entry));
                    chosen = m_speakers.size() - 1;
                }
            }
        }
    }

    // Taken only now, because push_back above may move the entries and leave an earlier reference
    // dangling.
    auto &entry = m_speakers[chosen];
    ++entry.segments;
    if (verdict == GenderCode::Male)
        ++entry.male_votes;
    else if (verdict == GenderCode::Female)
        ++entry.female_votes;
    m_last = chosen;

    SpeakerResult result;
    result.speaker = chosen;
    result.rank = rank_of(chosen);
    const auto gender = majority(entry);
    result.gender = gender ? *gender : GenderCode::Unknown;
    return result;
}

// Without a model path the tracker works from pitch alone; a path that is given but missing or
// unloadable is an error, not a fallback.
core::Result<std::unique_ptr<SpeakerTracker>> new_speaker_tracker(
    const std::optional<std::string> &model, float threshold, int32_t threads, Backends &backends)
{
    std::unique_ptr<EmbeddingExtractor> extractor;
    if (model && !model->empty()) {
        if (!model_path_exists(*model))
            return core::fail("speaker model is missing: " + *model);
        auto created = backends.create_extractor(*model, std::max(threads, 1));
        if (!created)
            return core::fail("speaker model: " + created.error());
        extractor = std::move(*created);
    }
    return std::make_unique<SpeakerTracker>(std::move(extractor), threshold);
}

} // namespace velok::voice
