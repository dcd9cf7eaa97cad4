/*
 * Tests the speech side of the voice code, from picking a voice for a job to the frames the worker
 * sends. The worker tests queue their jobs, close the queue and then run the worker on the test's
 * own thread, so everything is recorded by the time the call returns. What was asked of the
 * synthesiser is read from the fake backends, and what was sent from the captured output. The
 * remaining tests call the voice chooser, the rate and thread sums, the text splitter and the
 * voice loader directly.
 */
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <gtest/gtest.h>

#include "core/utf8.h"
#include "fakes.h"
#include "voice/speech.h"

namespace velok::voice {
namespace {

using G = GenderCode;

// The rank matters only to jobs without a speaker; the text is the same each time, so tests that
// need another one overwrite it.
SpeechJob job(std::optional<uint64_t> speaker, G gender, uint64_t rank = 0)
{
    return SpeechJob { "text", speaker, rank, gender };
}

TEST(VoiceChooser, NewSpeakersSpreadOverTheVoicesOfTheirGender)
{
    // One chooser serves the whole table and remembers the speakers it has met, so each row
    // depends on the rows above it and their order must stay.
    VoiceChooser chooser({ G::Male, G::Female });
    // Each row expects a voice index and a factor. Speakers of one voice get 1.0, 0.86 and 1.14 in
    // order of arrival. When speaker 11 comes, voice 0 has three speakers (7, 8, 10) and voice 1
    // has one, so 11 becomes the second on voice 1 and gets 0.86. Speaker 12 then finds three
    // against two and is the third there, with 1.14.
    const std::vector<std::pair<SpeechJob, std::pair<size_t, float>>> cases = {
        { job(7, G::Male), { 0, 1.0f } },
        { job(8, G::Male), { 0, 0.86f } },
        { job(9, G::Female), { 1, 1.0f } },
        { job(10, G::Male), { 0, 1.14f } },
        // Known speakers keep their voice whatever gender a later job says.
        { job(7, G::Female), { 0, 1.0f } },
        { job(8, G::Unknown), { 0, 0.86f } },
        // Unknown gender: the voice with the fewest speakers, the first on a tie.
        { job(11, G::Unknown), { 1, 0.86f } },
        { job(12, G::Unknown), { 1, 1.14f } },
    };
    for (const auto &[j, expected] : cases) {
        const auto choice = chooser.choose(j);
        EXPECT_EQ(choice.voice, expected.first) << *j.speaker;
        EXPECT_FLOAT_EQ(choice.factor, expected.second) << *j.speaker;
    }
}

TEST(VoiceChooser, JobsWithoutSpeakerPickByRank)
{
    VoiceChooser chooser({ G::Female, G::Male, G::Male });
    // The male voices are 1 and 2, and the rank picks among them modulo their number: 3 % 2 = 1
    // gives the second, voice 2, and 2 % 2 = 0 gives voice 1.
    EXPECT_EQ(chooser.choose(job(std::nullopt, G::Male, 3)).voice, 2u);
    EXPECT_EQ(chooser.choose(job(std::nullopt, G::Male, 2)).voice, 1u);
    // With an unknown gender the rank does not run over all the voices: 5 % 3 would be voice 2,
    // but voice 0 is expected.
    EXPECT_EQ(chooser.choose(job(std::nullopt, G::Unknown, 5)).voice, 0u);
    VoiceChooser no_male({ G::Female });
    // When no voice has the wanted gender, the job still gets a voice instead of none.
    EXPECT_EQ(no_male.choose(job(std::nullopt, G::Male, 1)).voice, 0u);
    // A job without a speaker is spoken plainly, with no variant.
    EXPECT_FLOAT_EQ(no_male.choose(job(std::nullopt, G::Male, 1)).factor, 1.0f);
}

TEST(SpeechRates, PlaybackRateAndThreadCounts)
{
    EXPECT_EQ(output_rate(0.86f, 22050), 18963u);
    EXPECT_EQ(output_rate(1.0f, 22050), 22050u);
    EXPECT_EQ(output_rate(-1.0f, 22050), 0u);
    // As a float 2147483647 rounds up to 2^31, so the product is 2^32, one more than 32 bits can
    // hold; the result stops at the largest value instead of wrapping to 0.
    EXPECT_EQ(output_rate(2.0f, 2147483647), 4294967295u);
    // Rows are configured threads, processors, threads used. A positive setting is taken as it is;
    // otherwise half the processors, rounded down and kept between 1 and 8: 15 gives 7, 64 gives
    // 32 and so 8, 1 gives 0 and so 1. A processor count of 0 gives 2.
    const std::vector<std::tuple<int32_t, unsigned, int32_t>> threads = {
        { 3, 12, 3 },
        { 0, 12, 6 },
        { -5, 1, 1 },
        { 0, 64, 8 },
        { 0, 0, 2 },
        { 0, 15, 7 },
        { 0, 16, 8 },
    };
    for (const auto &[configured, processors, used] : threads)
        EXPECT_EQ(model_threads(configured, processors), used) << configured << " " << processors;
}

struct SpeechWorkerFixture : ::testing::Test
{
    test::FakeBackends backends;
    test::CapturedOutput captured;
    SpeechQueue queue;
    // The worker sees later changes to this flag, since an atomic cannot be copied and is passed
    // by reference; a callback can therefore raise it in the middle of a run.
    std::atomic<bool> quitting { false };

    Voice voice(const std::string &model, float speed, G gender)
    {
        TtsConfig config;
        config.model = model;
        config.speed = speed;
        // Shows up as the second field of every spoken line, as in "fast|2|2.000000|text".
        config.speaker = 2;
        Voice v;
        v.speed = speed;
        v.speaker_id = config.speaker;
        v.gender = gender;
        // The synthesiser comes straight from the fake and not through load_voice, so these tests
        // need no voice files.
        v.synthesizer = std::move(*backends.create_synthesizer(config, 1));
        return v;
    }

    void run(std::vector<Voice> voices, bool tone, std::vector<SpeechJob> jobs)
    {
        for (auto &j : jobs)
            queue.push(std::move(j));
        // The worker runs on this thread, so the queue has to be closed first: once the call has
        // begun, nobody is left to close it.
        queue.close();
        speech_worker(std::move(voices), tone, queue, quitting, captured.output());
    }
};

TEST_F(SpeechWorkerFixture, SpeedAndRateCarryTheVariantOfEachSpeaker)
{
    backends.synth_rate = 22050;
    std::vector<Voice> voices;
    voices.push_back(voice("fast", 2.0f, G::Male));
    // Four speakers share the only voice and so get the factors 1.0, 0.86, 1.14 and 0.78. The
    // speed is divided by the factor and the playback rate multiplied by it, so the variant
    // changes the pitch while the phrase lasts as long as before.
    run(std::move(voices), false,
        { job(1, G::Male), job(2, G::Male), job(3, G::Male), job(4, G::Male) });
    ASSERT_EQ(backends.spoken.size(), 4u);
    EXPECT_EQ(backends.spoken[0], "fast|2|2.000000|text");
    EXPECT_EQ(backends.spoken[1], "fast|2|2.325581|text"); // 2.0 / 0.86
    EXPECT_EQ(backends.spoken[3], "fast|2|2.564103|text"); // 2.0 / 0.78
    const auto frames = captured.frames();
    ASSERT_EQ(frames.size(), 4u);
    std::vector<uint32_t> rates;
    for (const auto &f : frames) {
        ASSERT_EQ(f.kind, 'S');
        uint32_t rate;
        // A speech frame starts with its sample rate in four bytes, followed by four bytes for
        // each sample. The rate is copied out because the payload need not be aligned for a
        // uint32_t.
        std::memcpy(&rate, f.payload.data(), 4);
        rates.push_back(rate);
        EXPECT_EQ(f.payload.size(), 4u + 4 * 4); // "text": four samples from the fake
    }
    // 22050 times 1.0, 0.86, 1.14 and 0.78.
    EXPECT_EQ(rates, (std::vector<uint32_t> { 22050, 18963, 25137, 17199 }));
}

TEST_F(SpeechWorkerFixture, SpeakingSpeedStaysWithinBounds)
{
    std::vector<Voice> voices;
    voices.push_back(voice("slow", 0.5f, G::Female));
    std::vector<SpeechJob> jobs;
    // Speaker 0 counts as a real speaker, unlike an absent one, so the last of the five gets the
    // fifth factor, 1.24.
    for (uint64_t s = 0; s < 5; ++s)
        jobs.push_back(job(s, G::Female));
    run(std::move(voices), false, jobs);
    ASSERT_EQ(backends.spoken.size(), 5u);
    // The quotient may drop below the voice's own 0.5; it reaches the synthesiser unchanged.
    EXPECT_EQ(backends.spoken[4], "slow|2|0.403226|text"); // 0.5 / 1.24
}

TEST_F(SpeechWorkerFixture, FailuresAreReportedAndTheWorkerGoesOn)
{
    std::vector<Voice> voices;
    voices.push_back(voice("good", 1.0f, G::Male));
    SpeechJob failing = job(std::nullopt, G::Male);
    // The fake gives no audio for this text, which the worker has to report.
    failing.text = "fail";
    run(std::move(voices), false, { failing, job(std::nullopt, G::Male) });
    const auto events = captured.event_texts();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0], R"({"message":"speech: audio is null","type":"error"})");
    // The failed text is not recorded as spoken, so the one line here proves that the second job
    // was still handled.
    EXPECT_EQ(backends.spoken, std::vector<std::string> { "good|2|1.000000|text" });
}

TEST_F(SpeechWorkerFixture, TextsLongerThanTheLimitAreRefusedByCharacter)
{
    std::vector<Voice> voices;
    voices.push_back(voice("good", 1.0f, G::Male));
    // Each letter takes two bytes, so this text has twice as many bytes as the limit has
    // characters; it is accepted only if the limit counts characters.
    std::string wide;
    for (size_t i = 0; i < kMaxSpeechText; ++i)
        wide += "я";
    std::vector<SpeechJob> jobs;
    // Two texts exactly at the limit, one a character over it, and a short one to show that a
    // refusal does not stop the worker.
    for (const std::string &text : { std::string(kMaxSpeechText, 'a'), wide,
             std::string(kMaxSpeechText + 1, 'a'), std::string("after") }) {
        jobs.push_back(job(std::nullopt, G::Male));
        jobs.back().text = text;
    }
    run(std::move(voices), false, jobs);
    // Spoken part by part: what was spoken, joined, is each accepted text, then "after".
    std::string said;
    // The text is the last field, and none of these texts holds a '|' itself.
    for (const std::string &line : backends.spoken)
        said += line.substr(line.rfind('|') + 1);
    EXPECT_EQ(said, std::string(kMaxSpeechText, 'a') + wide + "after");
    ASSERT_FALSE(backends.spoken.empty());
    EXPECT_EQ(backends.spoken.back(), "good|2|1.000000|after");
    // The numbers are written out, so a change of kMaxSpeechText needs a change here too.
    const std::string refused = "{\"message\":\"speech: text too long to speak (4001 characters, "
                                "at most 4000)\",\"type\":\"error\"}";
    EXPECT_EQ(captured.event_texts(), std::vector<std::string> { refused });
}

TEST(SpeechParts, SentencesAreGatheredUpToTheLimitAndLongOnesCutAtASpace)
{
    const std::string han = "漢漢漢漢漢漢漢漢漢漢"; // ten characters of three bytes each
    // Rows are text, limit in characters, parts. "One two. Three four." is 8 + 1 + 11 = 20 and
    // just fits. "Five six seven eight" is also 20, with the space right behind it, so the cut
    // falls there. In the last row the five-character sentence is cut after three; the remaining
    // "漢。" is not joined with "漢漢", as 2 + 2 is already more than 3.
    const std::vector<std::tuple<std::string, size_t, std::vector<std::string>>> cases = {
        { "Hello world.", 150, { "Hello world." } },
        { "  ", 150, {} },
        { "", 150, {} },
        // Whole sentences as long as they fit, one space between them.
        { "One two. Three four.\nFive six seven eight nine ten.", 20,
            { "One two. Three four.", "Five six seven eight", "nine ten." } },
        { "Да. Нет. Может быть.", 8, { "Да. Нет.", "Может", "быть." } },
        // A sentence longer than the limit: after its last space within it.
        { "abcdefghij klmnop qrstuvwxyz", 12, { "abcdefghij", "klmnop", "qrstuvwxyz" } },
        // No space at all: at the limit, never inside a character.
        { han, 4, { "漢漢漢漢", "漢漢漢漢", "漢漢" } },
        { "。漢漢漢。漢漢", 3, { "。漢漢", "漢。", "漢漢" } },
    };
    for (const auto &[text, limit, parts] : cases)
        EXPECT_EQ(speech_parts(text, limit), parts) << text << " / " << limit;

    // A long text of each kind: every part within the limit, nothing lost.
    std::string words;
    std::string wide;
    for (int i = 0; i < 400; ++i) {
        // A full stop follows every 37th word, first word36, so the text has both sentence ends
        // and long runs between them.
        words += "word" + std::to_string(i) + (i % 37 == 36 ? ". " : " ");
        wide += "漢";
    }
    for (const std::string &text : { words, wide }) {
        std::string joined;
        for (const std::string &part : speech_parts(text, kSpeechPartLength)) {
            // Counted in code points: a part of the wide text has three times as many bytes.
            EXPECT_LE(core::count_code_points(part), kSpeechPartLength) << part;
            EXPECT_FALSE(part.empty());
            joined += part;
        }
        std::string squeezed = text;
        // A space at a cut belongs to neither part, so spaces are removed from both sides before
        // comparing; every other character must survive in order.
        std::erase(squeezed, ' ');
        std::erase(joined, ' ');
        EXPECT_EQ(joined, squeezed);
    }
}

TEST_F(SpeechWorkerFixture, ALongTextIsSpokenPartByPartInOneVoice)
{
    backends.synth_rate = 22050;
    std::vector<Voice> voices;
    voices.push_back(voice("one", 1.0f, G::Male));
    SpeechJob first = job(5, G::Male);
    SpeechJob second = job(6, G::Male); // the voice's second speaker: its variant 0.86
    std::string text;
    // With no space or sentence end the text is cut at the limit itself: two full parts and one of
    // ten characters.
    for (size_t i = 0; i < 2 * kSpeechPartLength + 10; ++i)
        text += "漢";
    second.text = text;
    run(std::move(voices), false, { first, second });
    const auto parts = speech_parts(text, kSpeechPartLength);
    ASSERT_EQ(parts.size(), 3u);
    std::vector<std::string> expected { "one|2|1.000000|text" };
    // 1.0 / 0.86 = 1.162791, the same for each part: the variant is chosen once for the job, not
    // again for each part.
    for (const auto &part : parts)
        expected.push_back("one|2|1.162791|" + part);
    EXPECT_EQ(backends.spoken, expected);
    // Each part its own speech frame, in order, at the variant's rate.
    const auto frames = captured.frames();
    ASSERT_EQ(frames.size(), 4u);
    // Frame 0 belongs to the first job, so frame i carries part i - 1.
    for (size_t i = 1; i < frames.size(); ++i) {
        ASSERT_EQ(frames[i].kind, 'S');
        uint32_t rate;
        std::memcpy(&rate, frames[i].payload.data(), 4);
        EXPECT_EQ(rate, 18963u);
        // The fake makes one sample for each byte of text, hence size() and not the number of
        // characters.
        EXPECT_EQ(frames[i].payload.size(), 4u + 4 * parts[i - 1].size());
    }
}

TEST_F(SpeechWorkerFixture, AfterAQuitATextGoesNoFurtherThanThePartInHand)
{
    std::vector<Voice> voices;
    voices.push_back(voice("one", 1.0f, G::Male));
    std::string text;
    for (size_t i = 0; i < 3 * kSpeechPartLength; ++i)
        text += "漢";
    SpeechJob long_one = job(std::nullopt, G::Male);
    long_one.text = text;
    SpeechJob queued = long_one;
    SpeechJob phrase = job(std::nullopt, G::Male);
    // The quit comes while the first part is made.
    backends.on_speak = [this](const std::string &) { quitting.store(true); };
    // The later jobs start with the flag already raised and still get a first part, so the flag
    // holds back only the parts after the first.
    run(std::move(voices), false, { long_one, queued, phrase });
    const auto parts = speech_parts(text, kSpeechPartLength);
    // That part is still sent, and each job queued before the quit still has its first part
    // spoken: a phrase whole.
    EXPECT_EQ(backends.spoken,
        (std::vector<std::string> {
            "one|2|1.000000|" + parts[0], "one|2|1.000000|" + parts[0], "one|2|1.000000|text" }));
    EXPECT_EQ(captured.frames().size(), 3u);
}

TEST_F(SpeechWorkerFixture, TestToneReplacesSpeechAndNoVoiceMeansSilence)
{
    run({}, true, { job(1, G::Male), job(std::nullopt, G::Unknown) });
    const auto frames = captured.frames();
    ASSERT_EQ(frames.size(), 2u);
    for (const auto &f : frames) {
        ASSERT_EQ(f.kind, 'S');
        // 5512 samples are a quarter of a second at 22050, rounded down.
        ASSERT_EQ(f.payload.size(), 4u + 4 * 5512);
        uint32_t rate;
        std::memcpy(&rate, f.payload.data(), 4);
        EXPECT_EQ(rate, 22050u);
    }
    const auto tone = test_tone();
    // Sample 50 lies at 50 * 440 / 22050 = 0.998 of a cycle, close to zero, where float rounding
    // shows most; keep the order of the factors when changing this line.
    EXPECT_FLOAT_EQ(tone[50], 0.2f * std::sin(50 * 440.0f * 2.0f * 3.14159265f / 22050.0f));

    // A fresh output and queue are needed: the fixture's queue is closed and its output already
    // holds the tone frames.
    test::CapturedOutput silent;
    SpeechQueue jobs;
    jobs.push(job(1, G::Male));
    jobs.close();
    speech_worker({}, false, jobs, quitting, silent.output());
    EXPECT_TRUE(silent.frames().empty());
}

TEST(LoadVoice, FilesAreCheckedAndValuesKeptInRange)
{
    test::FakeBackends backends;
    TtsConfig config;
    config.model = VELOK_VOICE_FIXTURES "/voice-one/model.onnx";
    config.tokens = VELOK_VOICE_FIXTURES "/voice-one/missing.txt";
    config.data_dir = "espeak-ng-data";
    auto missing = load_voice(config, 1, backends);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "voice is missing: " + config.tokens);
    config.tokens = VELOK_VOICE_FIXTURES "/voice-one/tokens.txt";
    // Speed above the range is lowered to 2.0 and does not fail the load.
    config.speed = 5.0f;
    // The gender is matched by exact case, so the capital makes it Unknown, again without an
    // error.
    config.gender = "Female";
    auto loaded = load_voice(config, 3, backends);
    ASSERT_TRUE(loaded) << loaded.error();
    EXPECT_EQ(loaded->speed, 2.0f);
    EXPECT_EQ(loaded->gender, G::Unknown);
    EXPECT_TRUE(loaded->synthesizer);
    EXPECT_EQ(backends.calls.back(), "voice:" + config.model + ":3");

    // A voice that cannot be used stops start-up: files of the wrong kind, no data folder, a
    // synthesiser the library does not make.
    backends.failures["voice:" + config.model] = "the library could not load it";
    auto unmade = load_voice(config, 3, backends);
    ASSERT_FALSE(unmade);
    EXPECT_EQ(unmade.error(), "voice: " + config.model + ": the library could not load it");
    config.data_dir.clear();
    const size_t calls = backends.calls.size();
    // The failure set for making the voice is still in place, so this other message shows that the
    // data folder is checked first.
    auto no_data = load_voice(config, 3, backends);
    ASSERT_FALSE(no_data);
    EXPECT_EQ(no_data.error(), "voice: no espeak-ng data folder is given for " + config.model);
    EXPECT_EQ(backends.calls.size(), calls); // the library never saw it
    config.data_dir = "espeak-ng-data";
    backends.failures["check:" + config.model] = config.model + " is not a piper voice";
    // Both failures are set now, and the one from the check is reported: files are checked before
    // a synthesiser is made.
    auto refused = load_voice(config, 3, backends);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "voice: " + config.model + " is not a piper voice");
}

} // namespace
} // namespace velok::voice
