/*
 * Speaks queued texts: speech_worker takes one job at a time, lets VoiceChooser pick a voice and a
 * factor, cuts the text with speech_parts and sends each part's audio out before making the next.
 * The factor acts twice: it divides the speed asked of the synthesiser and multiplies the rate the
 * samples are played at, so the pitch changes while the tempo stays close to the voice's own. A
 * voice is known by its index, so the chooser's genders and the worker's voices must keep the same
 * order.
 */
#include "voice/speech.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "core/text.h"
#include "core/utf8.h"
#include "voice/model_checks.h"
#include "voice/segments.h"
#include "voice/translator.h"

namespace velok::voice {

// A configured count of 1 or more is returned as it is, even above 8. Otherwise 6 processors give
// 3 threads, 15 give 7, and 16 or more give 8.
int32_t model_threads(int32_t configured, unsigned processors)
{
    if (configured >= 1)
        return configured;
    // std::thread::hardware_concurrency reports 0 when it cannot tell the number, so 0 means
    // unknown here, not none.
    if (processors == 0)
        return 2;
    // Halving a single processor would give 0 threads.
    if (processors < 2)
        return 1;
    if (processors < 16)
        return static_cast<int32_t>(processors / 2);
    return 8;
}

// The cheap checks of paths come first and the costly creation last. Each failure returns before a
// Voice exists, so a caller never gets one without a synthesizer.
core::Result<Voice> load_voice(const TtsConfig &config, int32_t threads, Backends &backends)
{
    for (const auto *path : { &config.model, &config.tokens }) {
        if (!model_path_exists(*path))
            return core::fail("voice is missing: " + *path);
    }
    // The data folder is not looked for, but one the library would read cut short at a NUL is
    // as good as missing.
    if (config.data_dir.find('\0') != std::string::npos)
        return core::fail("voice is missing: " + config.data_dir);
    // Without a data folder the library ends the whole process while loading the voice.
    if (config.data_dir.empty())
        return core::fail("voice: no espeak-ng data folder is given for " + config.model);
    if (auto checked = backends.check_voice(config); !checked)
        return core::fail("voice: " + checked.error());
    auto synthesizer = backends.create_synthesizer(config, threads);
    if (!synthesizer)
        return core::fail("voice: " + config.model + ": " + synthesizer.error());
    Voice voice;
    voice.synthesizer = std::move(*synthesizer);
    // A configured speed of 3 becomes 2, and 0.1 becomes 0.5.
    voice.speed = clamp_to(config.speed, 0.5f, 2.0f);
    voice.speaker_id = config.speaker;
    voice.gender = gender_code(config.gender);
    return voice;
}

// With a limit of 16, "Hi there. Go on." stays one part: 9 characters, a space and 6 more. With a
// limit of 10 it becomes two. Text of white space alone gives no parts.
std::vector<std::string> speech_parts(std::string_view text, size_t limit)
{
    // With a limit of 0 the cut below would fall at offset 0, and the loop would never shorten the
    // rest.
    limit = std::max<size_t>(limit, 1);
    std::vector<std::string> parts;
    std::string current;
    size_t current_length = 0;
    const auto add = [&](std::string_view piece) {
        const size_t length = core::count_code_points(piece);
        // The 1 stands for the space that joins the piece to what is already there.
        if (!current.empty() && current_length + 1 + length > limit) {
            parts.push_back(std::move(current));
            // A moved-from string has no promised content, so it is cleared before it is filled
            // again.
            current.clear();
            current_length = 0;
        }
        if (!current.empty()) {
            current += ' ';
            ++current_length;
        }
        current += piece;
        current_length += length;
    };
    for (const std::string &sentence : split_sentences(text)) {
        std::string_view rest = sentence;
        while (core::count_code_points(rest) > limit) {
            // The last white space among the first limit + 1 characters: what comes before it
            // fits. Without one, the cut comes after the limit-th character.
            size_t pos = 0;
            size_t at_limit = 0;
            size_t space = std::string_view::npos;
            // n counts characters while pos and at are byte offsets, so a cut never splits a
            // character. The loop condition ensures that limit + 1 characters exist. With limit 5,
            // "ab cd ef" is cut into "ab cd" and "ef", and "abcdefgh" into "abcde" and "fgh".
            for (size_t n = 0; n <= limit; ++n) {
                const size_t at = pos;
                if (n == limit)
                    at_limit = at;
                if (core::is_white_space(core::next_code_point(rest, pos)) && n > 0)
                    space = at;
            }
            const size_t cut = space != std::string_view::npos ? space : at_limit;
            add(core::trim_white_space(rest.substr(0, cut)));
            rest = core::trim_white_space(rest.substr(cut));
        }
        // The tail of a long sentence stays in the current part, where the next sentence may still
        // join it.
        if (!rest.empty())
            add(rest);
    }
    if (!current.empty())
        parts.push_back(std::move(current));
    return parts;
}

// Unknown finds nothing, even where a voice's own gender is Unknown; choose() reads an empty list
// as no preference.
std::vector<size_t> voices_of_gender(GenderCode wanted, const std::vector<GenderCode> &genders)
{
    std::vector<size_t> found;
    if (wanted == GenderCode::Unknown)
        return found;
    for (size_t i = 0; i < genders.size(); ++i) {
        if (genders[i] == wanted)
            found.push_back(i);
    }
    return found;
}

VoiceChooser::Choice VoiceChooser::choose(const SpeechJob &job)
{
    Choice choice;
    // Without a speaker nothing is remembered: the rank alone picks among the matching voices.
    // With candidates 0 and 2, rank 3 gives 3 % 2 = 1, which is voice 2.
    if (!job.speaker) {
        const auto candidates = voices_of_gender(job.gender, m_genders);
        choice.voice = candidates.empty() ? 0 : candidates[job.rank % candidates.size()];
        return choice;
    }
    // A known speaker keeps the first choice even if a later job carries another gender or rank.
    if (auto known = m_assignment.find(*job.speaker); known != m_assignment.end()) {
        choice.voice = known->second.first;
        choice.factor = kVariantFactors[known->second.second % 6];
        return choice;
    }
    auto candidates = voices_of_gender(job.gender, m_genders);
    if (candidates.empty()) {
        for (size_t i = 0; i < m_genders.size(); ++i)
            candidates.push_back(i);
    }
    // Needs at least one voice; speech_worker skips its jobs when it has none.
    size_t best = candidates.front();
    uint64_t best_count = UINT64_MAX;
    for (size_t candidate : candidates) {
        uint64_t count = 0;
        for (const auto &[speaker, assigned] : m_assignment) {
            if (assigned.first == candidate)
                ++count;
        }
        // The strict comparison leaves a tie to the lowest index. The count found then serves as
        // the variant number: with two matching voices, the first two speakers get one each at
        // factor 1.0, and the third shares the first voice at 0.86.
        if (count < best_count) {
            best = candidate;
            best_count = count;
        }
    }
    m_assignment[*job.speaker] = { best, best_count };
    choice.voice = best;
    choice.factor = kVariantFactors[best_count % 6];
    return choice;
}

uint32_t output_rate(float factor, int32_t sample_rate)
{
    const double rate = std::round(double(factor) * sample_rate);
    // Written as a negation so that a NaN gives 0 as well.
    if (!(rate > 0))
        return 0;
    // Keeps the cast below within the range of uint32_t. An ordinary case: factor 0.86 at 22050 Hz
    // gives 18963.
    if (rate > 4294967040.0)
        return 4294967295u;
    return static_cast<uint32_t>(rate);
}

std::vector<float> test_tone()
{
    std::vector<float> tone(5512);
    for (size_t k = 0; k < tone.size(); ++k) {
        tone[k] = 0.2f
            * std::sin(
                static_cast<float>(k) * 440.0f * 2.0f * std::numbers::pi_v<float> / 22050.0f);
    }
    return tone;
}

void speech_worker(std::vector<Voice> voices, bool test_tone_flag, SpeechQueue &queue,
    const std::atomic<bool> &quitting, FrameOutput &output)
{
    std::vector<GenderCode> genders;
    for (const auto &voice : voices)
        genders.push_back(voice.gender);
    VoiceChooser chooser(genders);
    const std::vector<float> tone = test_tone_flag ? test_tone() : std::vector<float>();

    while (auto job = queue.pop()) {
        if (test_tone_flag) {
            output.write_speech(22050, tone);
            continue;
        }
        // Jobs are still taken from the queue without voices, so it empties and the worker can
        // end.
        if (voices.empty())
            continue;
        // The library holds the speech of a whole text in memory.
        if (const size_t length = core::count_code_points(job->text); length > kMaxSpeechText) {
            output.emit_error("speech: text too long to speak (" + std::to_string(length)
                + " characters, at most " + std::to_string(kMaxSpeechText) + ")");
            continue;
        }
        const auto choice = chooser.choose(*job);
        const Voice &voice = voices[choice.voice];
        // At factor 0.86 a voice of speed 1.0 is made at about 1.16 and played 0.86 times as fast,
        // which brings the tempo back to 1.0.
        const float speed = clamp_to(voice.speed / choice.factor, 0.3f, 3.0f);
        bool first = true;
        for (const std::string &part : speech_parts(job->text, kSpeechPartLength)) {
            if (!first && quitting.load())
                break;
            first = false;
            auto audio = voice.synthesizer->generate(part, voice.speaker_id, speed);
            if (!audio) {
                // A failure gives up the rest of this text only; parts already written stay, and
                // the next job is tried.
                output.emit_error("speech: " + audio.error());
                break;
            }
            // Each part goes out as soon as it is made.
            const uint32_t rate = output_rate(choice.factor, audio->sample_rate);
            output.write_speech(static_cast<int32_t>(rate), audio->samples);
        }
    }
}

} // namespace velok::voice
