/*
 * Turns queued speech segments into output events and speech jobs. recognition_worker pops
 * segments one at a time and hands each to recognize_segment, or to test_phrase when it holds no
 * recognizer. Both emit "heard" first, then, if a local translation is made, "translated", and
 * push the speech job last. Speaker, rank and gender are found once per segment and carried
 * through to the job.
 */
#include "voice/recognition.h"

#include <chrono>
#include <cstdio>

#include "core/text.h"
#include "voice/transcript.h"

namespace velok::voice {

namespace {

using Clock = std::chrono::steady_clock;

uint64_t elapsed_ms(Clock::time_point since)
{
    const auto now = Clock::now();
    // A start later than now gives 0; the negative count would wrap to a huge unsigned number.
    if (now < since)
        return 0;
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(now - since).count());
}

Event gender_value(GenderCode gender)
{
    switch (gender) {
    case GenderCode::Male:
        return "male";
    case GenderCode::Female:
        return "female";
    case GenderCode::Unknown:
        break;
    }
    return nullptr;
}

Event speaker_value(const std::optional<uint64_t> &speaker)
{
    // Tests whether a speaker is present, not its number, so speaker 0 is sent as 0 and only a
    // missing one as null.
    return speaker ? Event(*speaker) : Event(nullptr);
}

} // namespace

void recognize_segment(
    Recognizer &recognizer, const Segment &segment, SpeechQueue &speech, FrameOutput &output)
{
    const auto started = Clock::now();
    // The library crashes decoding a stream that got no samples.
    Transcript raw;
    if (!segment.samples.empty())
        raw = recognizer.whisper->decode(segment.samples);
    const std::string text = clean_transcript(raw.text);
    std::string lang = normalize_language(raw.lang).value_or(recognizer.source);
    // Leaves before the tracker is asked, so a segment without usable text emits nothing.
    if (text.empty())
        return;

    std::optional<uint64_t> speaker;
    uint64_t rank = 0;
    GenderCode gender = GenderCode::Unknown;
    if (recognizer.tracker) {
        const auto found = recognizer.tracker->identify(segment.samples);
        speaker = found.speaker;
        rank = found.rank;
        gender = found.gender;
    }
    const bool differs = lang != recognizer.target;

    Event heard;
    heard["type"] = "heard";
    heard["text"] = text;
    heard["lang"] = lang;
    heard["at"] = segment.at;
    heard["speaker"] = speaker_value(speaker);
    heard["gender"] = gender_value(gender);
    heard["rank"] = rank;
    // False whenever a translator is held, since the translation is then made below.
    heard["translate"] = !recognizer.translator && differs;
    heard["ms"] = elapsed_ms(started);
    output.emit_event(heard);

    if (!recognizer.translator || !differs)
        return;
    auto translated = translate_local(*recognizer.translator, text, lang, recognizer.target);
    if (!translated) {
        // A failed translation costs only this segment's translation and speech: "heard" is
        // already out and the worker goes on.
        output.emit_error("translation: " + translated.error());
        return;
    }
    // Trimming serves this test only; the text is emitted and spoken untrimmed.
    if (core::trim_white_space(*translated).empty())
        return;
    Event event;
    event["type"] = "translated";
    event["text"] = *translated;
    event["lang"] = lang;
    event["at"] = segment.at;
    // Counted from the same start as in "heard", so it includes recognition: heard at 400 ms plus
    // 150 ms of translating gives about 550.
    event["ms"] = elapsed_ms(started);
    event["speaker"] = speaker_value(speaker);
    event["gender"] = gender_value(gender);
    output.emit_event(event);
    speech.push(SpeechJob { *translated, speaker, rank, gender });
}

void test_phrase(uint64_t n, const Segment &segment, SpeakerTracker *tracker, const Config &config,
    SpeechQueue &speech, FrameOutput &output)
{
    // At 16000 samples a second, 24000 samples are 1.5 s, so the third phrase reads "phrase 3 (1.5
    // s)".
    const float seconds = static_cast<float>(segment.samples.size()) / 16000.0f;
    std::optional<uint64_t> speaker;
    uint64_t rank = 0;
    GenderCode gender = GenderCode::Unknown;
    if (tracker) {
        const auto found = tracker->identify(segment.samples);
        speaker = found.speaker;
        rank = found.rank;
        gender = found.gender;
    }
    char duration[32];
    std::snprintf(duration, sizeof(duration), "%.1f", static_cast<double>(seconds));

    Event heard;
    heard["type"] = "heard";
    heard["text"] = "phrase " + std::to_string(n) + " (" + duration + " s)";
    heard["lang"] = "en";
    heard["at"] = segment.at;
    heard["speaker"] = speaker_value(speaker);
    heard["gender"] = gender_value(gender);
    heard["rank"] = rank;
    heard["translate"] = !config.mt.has_value();
    heard["ms"] = 0;
    output.emit_event(heard);
    if (!config.mt)
        return;
    Event event;
    event["type"] = "translated";
    event["text"] = "[" + config.target + "] phrase " + std::to_string(n);
    event["lang"] = "en";
    event["at"] = segment.at;
    event["ms"] = 0;
    event["speaker"] = speaker_value(speaker);
    event["gender"] = gender_value(gender);
    output.emit_event(event);
    // The spoken text lacks the bracketed target that the event shows: "[de] phrase 3" is emitted,
    // "phrase 3" is spoken.
    speech.push(SpeechJob { "phrase " + std::to_string(n), speaker, rank, gender });
}

// Takes the work by value, so the recognizer and trackers live until the loop ends, which happens
// when pop returns nothing.
void recognition_worker(RecognitionWork work)
{
    uint64_t phrases = 0;
    while (auto segment = work.segments->pop()) {
        if (!work.recognizer) {
            test_phrase(++phrases, *segment, work.test_tracker.get(), work.config, *work.speech,
                *work.output);
        } else {
            recognize_segment(*work.recognizer, *segment, *work.speech, *work.output);
        }
    }
}

} // namespace velok::voice
