/*
 * Runs the voice engine in-process against fake backends and compares the frames it writes, its
 * exit code and the backend calls with exact expected values. Engine tests join encoded frames
 * into one byte string, starting with a configuration frame where start-up should succeed, and
 * pass it through engine_main using the fixture's backends, output and temporary folder or fresh
 * ones. The SegmentCutter tests skip the engine and feed audio straight to a cutter with a fake
 * detector and a queue. Audio sizes are counted in windows of 512 samples at 16000 Hz, which is
 * where the expected positions and durations come from.
 */
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <thread>

#include "fakes.h"
#include "support/temp_folder.h"
#include "voice/engine.h"
#include "voice/segments.h"

namespace velok::voice {
namespace {

using test::audio_payload;
using test::level;

// Paths are built by appending a slash and a name, so this needs no trailing slash.
const std::string kFixtures = VELOK_VOICE_FIXTURES;

// The test framework builds a new fixture for each test, so the temporary folder, backend records
// and captured frames start fresh every time.
struct EngineFixture : ::testing::Test
{
    velok::test::TempFolder temp;
    test::FakeBackends backends;
    test::CapturedOutput captured;
    // Starts at a value that differs from the 0 and 1 expected of the engine, so a test that never
    // ran it cannot pass by accident.
    int exit_code = -1;

    // Fixed values keep expectations independent of the machine: the pid appears in the detector
    // file name, and the processor count matters when the configuration sets no thread count.
    EngineHost host()
    {
        EngineHost h;
        h.temp_root = temp.path().toStdString();
        h.pid = 4242;
        h.processors = 12;
        h.detector_model = "silero model bytes";
        return h;
    }

    // Builds the JSON by joining text. `members` must be complete "name":value pairs without a
    // leading comma or closing brace, since both are added here. Passing false for `test` leaves
    // the "test" member out, which the cases that reach the recogniser or check model files depend
    // on.
    std::string config(const std::string &members = "", bool test = true)
    {
        std::string c = R"({"asr":{"encoder":")" + kFixtures + R"(/tiny-encoder.onnx","decoder":")"
            + kFixtures + R"(/tiny-decoder.onnx","tokens":")" + kFixtures
            + R"(/tiny-tokens.txt"},"source":"auto","target":"de")";
        if (test)
            c += R"(,"test":true)";
        if (!members.empty())
            c += "," + members;
        return c + "}";
    }

    // Returns a complete JSON object, usable as the value of "tts" or as one element of the
    // "voices" array.
    std::string voice_config(const std::string &name, const std::string &gender = "")
    {
        return R"({"model":")" + kFixtures + "/" + name + R"(/model.onnx","tokens":")" + kFixtures
            + "/" + name + R"(/tokens.txt","dataDir":"/none","gender":")" + gender + R"("})";
    }

    // `beside`, when given, runs on a thread of its own while the engine reads `input`.
    void run(const std::string &input, std::function<void(test::MemoryInput &)> beside = {})
    {
        // Declared before the thread because `beside` receives it by reference; the join below
        // ends that use before it is destroyed.
        test::MemoryInput in(input);
        std::thread side;
        if (beside)
            side = std::thread(beside, std::ref(in));
        exit_code = engine_main(backends, in.file(), captured.output(), host());
        if (side.joinable())
            side.join();
    }

    // Reduces the output to its order: a JSON event gives its "type", and any other frame gives
    // its kind letter, so speech shows up as "S" between event names.
    std::vector<std::string> types()
    {
        std::vector<std::string> out;
        for (const auto &frame : captured.frames())
            out.push_back(frame.kind == 'E' ? Event::parse(frame.payload)["type"].get<std::string>()
                                            : std::string(1, frame.kind));
        return out;
    }

    bool temp_is_empty() { return std::filesystem::is_empty(temp.path().toStdString()); }
};

// Three stretches of speech of 16, 19 and 22 windows, each after 6 quiet windows.
std::string three_segments()
{
    // The first speech starts after 6 * 512 = 3072 samples, or 192 ms, and lasts 16 * 512 = 8192
    // samples, or 0.512 s. The third lasts 22 * 512 = 11264 samples, or 0.704 s. Changing these
    // counts changes the times, durations and sample counts expected by several tests.
    std::vector<float> samples;
    for (int i = 0; i < 3; ++i) {
        auto quiet = level(0.0f, 6 * 512 / 16000.0);
        auto speech = level(0.9f, (16 + 3 * i) * 512 / 16000.0);
        samples.insert(samples.end(), quiet.begin(), quiet.end());
        samples.insert(samples.end(), speech.begin(), speech.end());
    }
    // Quiet at the end lets the detector close the third stretch without a flush.
    auto tail = level(0.0f, 4 * 512 / 16000.0);
    samples.insert(samples.end(), tail.begin(), tail.end());
    return audio_payload(samples);
}

TEST_F(EngineFixture, TestModeNeedsNoModelsAndNumbersEveryPhrase)
{
    run(encode_frame('C', config(R"("tts":)" + voice_config("voice-one") + R"(,"mt":null)"))
        + encode_frame('A', three_segments()) + encode_frame('Q', ""));
    EXPECT_EQ(exit_code, 0);
    const auto events = captured.event_texts();
    ASSERT_EQ(events.size(), 4u);
    EXPECT_EQ(events[0], R"({"type":"ready"})");
    // The whole text is compared, so member order counts too. 192 is the start in milliseconds,
    // and 8192 samples are printed as 0.5 s.
    EXPECT_EQ(events[1],
        R"x({"at":192,"gender":null,"lang":"en","ms":0,"rank":0,"speaker":null,"text":"phrase 1 (0.5 s)","translate":true,"type":"heard"})x");
    EXPECT_NE(events[3].find(R"x("text":"phrase 3 (0.7 s)")x"), std::string::npos) << events[3];
    // No local translation: nothing is spoken from the phrases themselves.
    EXPECT_EQ(types(), (std::vector<std::string> { "ready", "heard", "heard", "heard" }));
    // Only the detector was made, from the model written to a private folder, gone again now.
    EXPECT_EQ(backends.calls, std::vector<std::string> { "detector" });
    // The file no longer exists at this point, so the check relies on what the fake recorded when
    // the detector was made.
    EXPECT_EQ(backends.detector_model_seen, "silero model bytes");
    EXPECT_EQ(
        std::filesystem::path(backends.detector_params.model).filename(), "velok-silero-4242.onnx");
    EXPECT_TRUE(temp_is_empty());
}

TEST_F(EngineFixture, TestModeWithTranslationSpeaksATestTone)
{
    // Here "mt" is an object, so the engine translates locally: "translate" is false in the heard
    // event and a translated event follows it. The "speakers" object, even empty, gives the phrase
    // speaker 0 where the previous test expects null.
    run(encode_frame('C',
            config(R"("mt":{"kind":"m2m100","dir":"/none","spm":"/none"},"voices":[)"
                + voice_config("voice-one") + R"(],"speakers":{})"))
        + encode_frame('A', three_segments()) + encode_frame('F', "") + encode_frame('Q', ""));
    EXPECT_EQ(exit_code, 0);
    const auto events = captured.events();
    ASSERT_GE(events.size(), 3u);
    EXPECT_EQ(events[1]["type"], "heard");
    EXPECT_EQ(events[1]["translate"], false);
    EXPECT_EQ(events[1]["speaker"], 0);
    EXPECT_EQ(events[2]["type"], "translated");
    // The test translation is built from the phrase without its duration, so "(0.5 s)" does not
    // appear.
    EXPECT_EQ(events[2]["text"], "[de] phrase 1");
    EXPECT_EQ(events[2]["lang"], "en");
    size_t speech = 0;
    for (const auto &frame : captured.frames()) {
        if (frame.kind == 'S') {
            ++speech;
            // Four bytes precede 5512 four-byte values, 22052 bytes in all, for each of the three
            // phrases.
            EXPECT_EQ(frame.payload.size(), 4u + 4 * 5512);
        }
    }
    EXPECT_EQ(speech, 3u);
}

TEST_F(EngineFixture, DetectorParametersAreClampedAndFedWholeWindows)
{
    // All three settings are outside their limits: 0.05 is raised to 0.1, 5 is lowered to 3 and 1
    // is raised to 2. The odd frames after it must not disturb the run: 6 bytes are not a whole
    // number of four-byte samples, and the quit frame carries a payload.
    run(encode_frame('C', config(R"("vadThreshold":0.05,"minSilence":5,"maxSpeech":1)"))
        + encode_frame('A', audio_payload(level(0.0f, 1000.0 / 16000)))
        + encode_frame('A', audio_payload(level(0.0f, 1000.0 / 16000)))
        + encode_frame('A', std::string(6, '\0')) + encode_frame('Q', "ignored payload"));
    EXPECT_EQ(exit_code, 0);
    EXPECT_EQ(backends.detector_params.threshold, 0.1f);
    EXPECT_EQ(backends.detector_params.min_silence, 3.0f);
    EXPECT_EQ(backends.detector_params.max_speech, 2.0f);
    EXPECT_EQ(backends.detector_params.min_speech, 0.25f);
    EXPECT_EQ(backends.detector_params.buffer_seconds, 60.0f);
    // The detector gets one thread although the host reports 12 processors.
    EXPECT_EQ(backends.detector_params.threads, 1);
}

TEST(SegmentCutter, WindowsBacklogAndFlush)
{
    test::FakeDetector detector;
    SegmentQueue queue;
    test::CapturedOutput captured;
    // The third argument limits how many segments may wait in the queue. With 1, a newer segment
    // pushes out the older one.
    SegmentCutter cutter(detector, queue, 1, captured.output());
    // 1000 samples make one window of 512 and leave 488 pending. The next 1000 give 1488, which is
    // two windows and 464 left over.
    cutter.feed_audio(audio_payload(level(0.0f, 1000.0 / 16000)));
    EXPECT_EQ(detector.accepted, std::vector<int32_t> { 512 });
    EXPECT_EQ(cutter.pending().size(), 488u);
    cutter.feed_audio(audio_payload(level(0.0f, 1000.0 / 16000)));
    EXPECT_EQ(detector.accepted, (std::vector<int32_t> { 512, 512, 512 }));
    EXPECT_EQ(cutter.pending().size(), 464u);
    cutter.feed_audio(audio_payload(level(0.0f, 10.0 / 16000)));
    EXPECT_EQ(detector.accepted.size(), 3u);
    EXPECT_EQ(cutter.pending().size(), 474u);

    // 474 + 38 = 512 completes a window exactly, so nothing stays pending. The stream now stands
    // at 4 * 512 = 2048 samples, or 128 ms, the base for the positions below.
    cutter.feed_audio(audio_payload(level(0.0f, 38.0 / 16000)));
    EXPECT_EQ(detector.accepted.size(), 4u);
    EXPECT_TRUE(cutter.pending().empty());

    // Three segments end within one frame: the two oldest are dropped and announced in order.
    std::vector<float> samples;
    for (int s = 0; s < 3; ++s) {
        auto speech = level(0.9f, 2048.0 / 16000);
        auto quiet = level(0.0f, 1024.0 / 16000);
        samples.insert(samples.end(), speech.begin(), speech.end());
        samples.insert(samples.end(), quiet.begin(), quiet.end());
    }
    // Each round is 3072 samples, or 192 ms, so the segments start at 128, 320 and 512 ms. All
    // 9216 samples fill 18 whole windows, leaving nothing pending for the flush check.
    cutter.feed_audio(audio_payload(samples));
    EXPECT_EQ(queue.size(), 1u);
    EXPECT_EQ(captured.event_texts(),
        (std::vector<std::string> {
            R"({"at":128,"type":"skipped"})", R"({"at":320,"type":"skipped"})" }));
    EXPECT_EQ(queue.pop()->at, 512u);

    // Flush ends the speech in progress; pending samples wait for the next frame.
    cutter.feed_audio(audio_payload(level(0.9f, 1124.0 / 16000)));
    EXPECT_EQ(queue.size(), 0u);
    cutter.flush();
    EXPECT_EQ(queue.size(), 1u);
    EXPECT_EQ(queue.pop()->samples.size(), 1024u);
    EXPECT_EQ(cutter.pending().size(), 100u);
    // The cutter must check that the detector holds a segment before popping one.
    EXPECT_EQ(detector.pops_when_empty, 0);
}

TEST(SegmentCutter, NoLimitKeepsEverySegment)
{
    test::FakeDetector detector;
    SegmentQueue queue;
    test::CapturedOutput captured;
    // A limit of 0 means no limit, so 20 waiting segments cause no skipped events.
    SegmentCutter cutter(detector, queue, 0, captured.output());
    std::vector<float> samples;
    for (int s = 0; s < 20; ++s) {
        auto speech = level(0.9f, 512.0 / 16000);
        auto quiet = level(0.0f, 512.0 / 16000);
        samples.insert(samples.end(), speech.begin(), speech.end());
        samples.insert(samples.end(), quiet.begin(), quiet.end());
    }
    cutter.feed_audio(audio_payload(samples));
    EXPECT_EQ(queue.size(), 20u);
    EXPECT_TRUE(captured.frames().empty());
}

TEST_F(EngineFixture, QuitWaitsForEveryQueuedSegmentAndItsSpeech)
{
    // The fake recogniser blocks until release(), which keeps the segments unfinished while the
    // engine reads the remaining frames.
    backends.recognizer.hold = true;
    backends.recognizer.answer = [](const std::vector<float> &s) {
        return Transcript { "said " + std::to_string(s.size()), "<|en|>" };
    };
    // Recognition goes on only once the engine has read its quit frame.
    const auto release_after_quit = [this](test::MemoryInput &in) {
        // The deadline bounds the wait, and release() runs either way, so an engine that stops
        // reading early gives failed expectations rather than a hang.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!in.read_to_end() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        backends.recognizer.release();
    };
    const std::string spoken = R"({"text":"  spoken  ","speaker":-1,"gender":"Female","rank":2.5})";
    const std::string input
        = encode_frame(
              'C', config(R"("tts":)" + voice_config("voice-one") + R"(,"threads":3)", false))
        + encode_frame('A', three_segments()) + encode_frame('T', spoken)
        + encode_frame('C', config()) + encode_frame('X', "whatever") + encode_frame('Q', "");
    run(input, release_after_quit);
    EXPECT_EQ(exit_code, 0);
    // The middle part of the recogniser entry is empty for source "auto", and the last part is the
    // configured thread count, 3.
    EXPECT_EQ(backends.calls,
        (std::vector<std::string> {
            "detector", "recognizer::3", "voice:" + kFixtures + "/voice-one/model.onnx:3" }));
    const auto events = captured.events();
    ASSERT_EQ(events.size(), 5u);
    EXPECT_EQ(events[0]["type"], "ready");
    // The text frame is answered at once, while recognition is held.
    EXPECT_EQ(captured.event_texts()[1],
        R"({"at":null,"cloud":true,"gender":"Female","lang":null,"ms":null,"speaker":-1,"text":"spoken","type":"translated"})");
    for (int i = 2; i < 5; ++i) {
        EXPECT_EQ(events[i]["type"], "heard");
        EXPECT_EQ(events[i]["lang"], "en");
        EXPECT_EQ(events[i]["translate"], true);
    }
    EXPECT_EQ(events[2]["text"], "said 8192"); // 0.5 s rounded up to whole windows
    EXPECT_EQ(backends.recognizer.decoded, 3);
    // Only the text frame is spoken. The heard phrases carry "translate": true because no local
    // translation is configured, so they yield no speech here.
    EXPECT_EQ(backends.spoken,
        std::vector<std::string> { kFixtures + "/voice-one/model.onnx|0|1.000000|spoken" });
}

TEST_F(EngineFixture, RecognisedTextIsCleanedAndTheSourceStandsInForAMissingLanguage)
{
    int n = 0;
    // Answers depend on call order, one per segment. The bracketed "[music]" leaves no text and
    // produces no event, so three segments give two heard events.
    backends.recognizer.answer = [&n](const std::vector<float> &) {
        ++n;
        if (n == 1)
            return Transcript { "[music]", "<|en|>" };
        if (n == 2)
            return Transcript { "Guten Tag", "" };
        return Transcript { "Привет", "<|de|>" };
    };
    std::string c = config("", false);
    // 15 is the length of "source":"auto" with its quotes. If config() spelled that pair
    // differently, find would return npos and replace would throw.
    c.replace(c.find("\"source\":\"auto\""), 15, "\"source\":\"ru\"");
    // There is no quit frame: end of input also lets queued segments finish and returns 0.
    run(encode_frame('C', c) + encode_frame('A', three_segments()));
    EXPECT_EQ(exit_code, 0);
    const auto events = captured.events();
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[1]["text"], "Guten Tag");
    EXPECT_EQ(events[1]["lang"], "ru");
    EXPECT_EQ(events[1]["translate"], true);
    EXPECT_EQ(events[2]["lang"], "de");
    EXPECT_EQ(events[2]["translate"], false); // the target's language: nothing to do
    // The source language is passed on to the recogniser. With no "threads" member and 12
    // processors it gets 6 threads.
    EXPECT_EQ(backends.calls[1], "recognizer:ru:6");
}

// One start-up case: the raw input bytes and the exact message of the single fatal event they must
// cause.
struct Failure
{
    std::string input;
    std::string message;
};

TEST_F(EngineFixture, StartUpFailuresAreFatalEventsAndLeaveNoFile)
{
    const std::string missing = temp.path().toStdString() + "/missing.onnx";
    const std::vector<Failure> cases = {
        { "", "no configuration: unexpected end of input" },
        { std::string("C\xff\xff\xff\xff", 5), "no configuration: frame too large" },
        { encode_frame('A', "1234"), "expected a configuration frame" },
        { encode_frame('C', "{}"), "configuration: missing field \"asr\" at line 1, column 3" },
        { encode_frame('C',
              R"({"asr":{"encoder":")" + missing
                  + R"(","decoder":"d","tokens":"t"},"source":"auto","target":"ru"})"),
            "speech recognition model is missing: " + missing },
        { encode_frame(
              'C', config(R"("mt":{"kind":"nllb","dir":"/nonexistent","spm":"s"})", false)),
            "translation model is missing: /nonexistent" },
        { encode_frame('C', config(R"("speakers":{"model":")" + missing + R"("})", false)),
            "speaker model is missing: " + missing },
        { encode_frame('C',
              config(R"("speakers":{},"voices":[)" + voice_config("voice-one") + R"(,{"model":")"
                      + missing + R"(","tokens":"t","dataDir":"d"}])",
                  false)),
            "voice is missing: " + missing },
    };
    for (const auto &c : cases) {
        test::CapturedOutput output;
        // Fresh backends and output keep cases apart. The temporary folder is shared, so a file
        // left behind by one case would fail the emptiness check.
        test::FakeBackends fresh;
        test::MemoryInput in(c.input);
        EXPECT_EQ(engine_main(fresh, in.file(), output.output(), host()), 1);
        const auto events = output.events();
        ASSERT_EQ(events.size(), 1u) << c.message;
        EXPECT_EQ(events[0]["type"], "error");
        EXPECT_EQ(events[0]["message"], c.message);
        EXPECT_EQ(events[0]["fatal"], true);
        EXPECT_TRUE(temp_is_empty()) << c.message;
    }
}

TEST_F(EngineFixture, LibraryFailuresCarryTheirReason)
{
    // Each pair names the backend that is made to fail and the message expected, which is the
    // engine's own prefix followed by the backend's reason.
    const std::vector<std::pair<std::string, std::string>> cases = {
        { "detector", "voice activity detector: no library" },
        { "recognizer", "speech recognition: Failed to create recognizer" },
    };
    for (const auto &[kind, message] : cases) {
        test::CapturedOutput output;
        test::FakeBackends fresh;
        fresh.failures[kind] = kind == "detector" ? "no library" : "Failed to create recognizer";
        // Test mode must be off here, because in test mode only the detector is made and the
        // recogniser failure would never happen.
        test::MemoryInput in(encode_frame('C', config("", false)));
        EXPECT_EQ(engine_main(fresh, in.file(), output.output(), host()), 1);
        ASSERT_EQ(output.events().size(), 1u);
        EXPECT_EQ(output.events()[0]["message"], message);
    }
}

TEST_F(EngineFixture, TheTemporaryFolderMustBeWritable)
{
    EngineHost h = host();
    // The parent folder is absent too, so writing the detector model fails. That happens before
    // any backend is made, which the empty call list confirms.
    h.temp_root = temp.path().toStdString() + "/absent/deeper";
    test::MemoryInput in(encode_frame('C', config()));
    EXPECT_EQ(engine_main(backends, in.file(), captured.output(), h), 1);
    const auto events = captured.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]["message"], "write VAD model: No such file or directory");
    EXPECT_TRUE(backends.calls.empty());
}

// End of input is fatal before a configuration has arrived, but after it the same condition ends
// the run with 0.
TEST_F(EngineFixture, EndOfInputRightAfterTheConfigurationIsANormalEnd)
{
    run(encode_frame('C', config()));
    EXPECT_EQ(exit_code, 0);
    EXPECT_EQ(captured.event_texts(), std::vector<std::string> { R"({"type":"ready"})" });

    test::CapturedOutput cut;
    // The audio frame is cut after 1000 bytes, far short of its announced length. The incomplete
    // frame causes no event and no error.
    test::MemoryInput in(
        encode_frame('C', config()) + encode_frame('A', three_segments()).substr(0, 1000));
    EXPECT_EQ(engine_main(backends, in.file(), cut.output(), host()), 0);
    EXPECT_EQ(cut.event_texts(), std::vector<std::string> { R"({"type":"ready"})" });
}

TEST_F(EngineFixture, TextFramesThatSayNothingAreDropped)
{
    // The first four text frames are dropped without an event: invalid JSON, an array, text that
    // is blank once trimmed, and text that is a number. The fifth shows that a bad frame does not
    // stop later ones.
    run(encode_frame('C', config(R"("tts":)" + voice_config("voice-one")))
        + encode_frame('T', "not json") + encode_frame('T', "[1,2]")
        + encode_frame('T', R"({"text":"   "})") + encode_frame('T', R"({"text":5})")
        + encode_frame('T',
            R"({"text":"ok","speaker":7,"rank":1,"gender":"male","lang":"en","at":5,"ms":9,"extra":1})")
        + encode_frame('Q', ""));
    const auto texts = captured.event_texts();
    ASSERT_EQ(texts.size(), 2u);
    // Known members pass through unchanged, even speaker 7 with a single voice configured, while
    // "rank" and "extra" are left out.
    EXPECT_EQ(texts[1],
        R"({"at":5,"cloud":true,"gender":"male","lang":"en","ms":9,"speaker":7,"text":"ok","type":"translated"})");
    EXPECT_EQ(types(), (std::vector<std::string> { "ready", "translated", "S" }));
}

} // namespace
} // namespace velok::voice
