// The speech library as the engine uses it, on models made for the tests.
#include <cmath>
#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <iterator>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include "voice/frames.h"
#include "voice/segments.h"
#include "voice/sherpa_api.h"
#include "voice/sherpa_backends.h"
#include "voice/speakers.h"

namespace velok::voice {
namespace {

const std::string kFixtures = VELOK_VOICE_FIXTURES;
const std::string kEspeakData = "/usr/lib/x86_64-linux-gnu/espeak-ng-data";

// Reads a whole file of raw float samples. A file that cannot be opened gives no bytes and no
// error here, so a missing fixture shows up later, in the expectations of the test that asked for
// it.
std::vector<float> read_samples(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), {});
    std::vector<float> out;
    append_samples(bytes, out);
    return out;
}

// What the library prints on standard error while `call` runs.
std::string captured_stderr(const std::function<void()> &call)
{
    // Anything still buffered goes to the real standard error before the swap, so that it does not
    // end up in the captured text.
    std::fflush(stderr);
    // mkstemp writes the chosen name back into this array, so it has to be writable and end in six
    // X characters.
    char name[] = "/tmp/velok-stderr-XXXXXX";
    const int fd = mkstemp(name);
    const int saved = dup(2);
    // The swap is made on the descriptor, not on the stdio stream, so it catches output whichever
    // way the library writes to descriptor 2.
    dup2(fd, 2);
    call();
    // Flushed once more before the restore: text left in the buffer would otherwise go to the real
    // standard error and be missing from the result.
    std::fflush(stderr);
    dup2(saved, 2);
    close(saved);
    // The file is opened again by name, because the offset of `fd` stands at the end of what was
    // written. For the same reason the unlink waits until the text has been read.
    std::ifstream in(name);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    close(fd);
    unlink(name);
    return text;
}

// Gives the loaded function table by reference. The result holds a pointer to the table, so the
// reference does not depend on the local `loaded`, and repeated calls give the same table.
const sherpa::Api &api()
{
    auto loaded = sherpa::load_api(VELOK_LIBRARY_FOLDER);
    EXPECT_TRUE(loaded) << loaded.error();
    return **loaded;
}

// Looks for each needle separately and uses EXPECT, so one run reports each field that was
// misread, with the full output beside it.
void expect_all(const std::string &text, const std::vector<std::string> &needles)
{
    for (const auto &needle : needles)
        EXPECT_NE(text.find(needle), std::string::npos) << "no " << needle << " in:\n" << text;
}

// Our own struct layouts against the library: with debug on, each constructor prints the
// configuration it read before it finds that the files do not exist.
TEST(LibraryAbi, EveryConfigurationIsReadFieldByField)
{
    const auto &a = api();
    {
        // The braces zero whatever is not set below. The values differ from each other, so a field
        // that sits at the wrong offset prints a neighbour's value or nonsense, and its needle is
        // not found.
        sherpa::VadModelConfig c {};
        c.silero_vad.model = "/nonexistent/vad-model.onnx";
        c.silero_vad.threshold = 0.123f;
        c.silero_vad.min_silence_duration = 0.456f;
        c.silero_vad.min_speech_duration = 0.321f;
        c.silero_vad.window_size = 333;
        c.silero_vad.max_speech_duration = 7.5f;
        c.sample_rate = 16000;
        c.num_threads = 3;
        c.provider = "cpu";
        c.debug = 1;
        const sherpa::Vad *vad = nullptr;
        // The pointer is assigned inside the capture and checked after it, so that a failure
        // message from the test goes to the real standard error and not into the captured text.
        const auto text = captured_stderr([&] { vad = a.CreateVoiceActivityDetector(&c, 60); });
        EXPECT_EQ(vad, nullptr);
        expect_all(text,
            { "/nonexistent/vad-model.onnx", "0.123", "0.456", "0.321", "333", "7.5",
                "num_threads=3" });
    }
    {
        // The nested structs are the risk here: one member too many or too few inside the Whisper
        // part would shift what comes after it, such as `tokens` and `num_threads`. The needles
        // therefore include fields from both before and after the nesting, down to
        // `blank_penalty`.
        sherpa::OfflineRecognizerConfig c {};
        c.feat_config.sample_rate = 16000;
        c.feat_config.feature_dim = 512;
        c.model_config.whisper.encoder = "/nonexistent/enc.onnx";
        c.model_config.whisper.decoder = "/nonexistent/dec.onnx";
        c.model_config.whisper.language = "de";
        c.model_config.whisper.task = "transcribe";
        c.model_config.whisper.tail_paddings = 7;
        c.model_config.tokens = "/nonexistent/tok.txt";
        c.model_config.num_threads = 5;
        c.model_config.debug = 1;
        c.model_config.provider = "cpu";
        c.decoding_method = "greedy_search";
        c.max_active_paths = 6;
        c.blank_penalty = 0.75f;
        const sherpa::OfflineRecognizer *r = nullptr;
        const auto text = captured_stderr([&] { r = a.CreateOfflineRecognizer(&c); });
        EXPECT_EQ(r, nullptr);
        expect_all(text,
            { "/nonexistent/enc.onnx", "/nonexistent/dec.onnx", "language=\"de\"",
                "tail_paddings=7", "/nonexistent/tok.txt", "num_threads=5", "greedy_search",
                "max_active_paths=6", "blank_penalty=0.75" });
    }
    {
        // The three scales are close in kind but differ in value (0.611, 0.822, 1.033), so two of
        // them in swapped places would be noticed only by someone reading the output; the needles
        // prove that each value arrived, not under which name.
        sherpa::OfflineTtsConfig c {};
        c.model.vits.model = "/nonexistent/voice.onnx";
        c.model.vits.lexicon = "/nonexistent/lexicon.txt";
        c.model.vits.tokens = "/nonexistent/voice-tokens.txt";
        c.model.vits.data_dir = "/nonexistent/espeak";
        c.model.vits.noise_scale = 0.611f;
        c.model.vits.noise_scale_w = 0.822f;
        c.model.vits.length_scale = 1.033f;
        c.model.num_threads = 7;
        c.model.debug = 1;
        c.model.provider = "cpu";
        c.max_num_sentences = 3;
        c.silence_scale = 0.25f;
        const sherpa::Tts *t = nullptr;
        const auto text = captured_stderr([&] { t = a.CreateOfflineTts(&c); });
        EXPECT_EQ(t, nullptr);
        expect_all(text,
            { "/nonexistent/voice.onnx", "/nonexistent/lexicon.txt",
                "/nonexistent/voice-tokens.txt", "/nonexistent/espeak", "0.611", "0.822", "1.033",
                "num_threads=7", "max_num_sentences=3", "silence_scale=0.25" });
    }
    {
        // The smallest of the four layouts: a path, a thread count, the debug flag and the
        // provider. The constructor has to return null for the missing file, as the other three
        // do.
        sherpa::SpeakerEmbeddingExtractorConfig c {};
        c.model = "/nonexistent/speaker.onnx";
        c.num_threads = 4;
        c.debug = 1;
        c.provider = "cpu";
        const sherpa::Extractor *e = nullptr;
        const auto text = captured_stderr([&] { e = a.CreateSpeakerEmbeddingExtractor(&c); });
        EXPECT_EQ(e, nullptr);
        expect_all(text, { "/nonexistent/speaker.onnx", "num_threads=4" });
    }
}

TEST(LibraryAbi, OnlyThePinnedVersionLoads)
{
    const auto &a = api();
    EXPECT_STREQ(a.GetVersionStr(), sherpa::kLibraryVersion);
    // Once loaded, the library stays the process's one; another folder gets the same answer.
    auto again = sherpa::load_api("/nonexistent");
    ASSERT_TRUE(again);
    // Compares addresses, not contents: the second call has to hand out the very table that the
    // first one loaded, although its folder does not exist.
    EXPECT_EQ(*again, &a);
}

// Where one sentence lies in the recording, in seconds.
struct Span
{
    double start;
    double length;
};

// Reads the expected sentences from an array of objects with `start` and `length`. A missing or
// malformed file makes the parser throw, which fails the test that called this.
std::vector<Span> fixture_spans()
{
    std::ifstream in(kFixtures + "/three-sentences.json");
    const auto spans = nlohmann::json::parse(in);
    std::vector<Span> out;
    for (const auto &s : spans)
        out.push_back({ s["start"].get<double>(), s["length"].get<double>() });
    return out;
}

// Runs the samples through the detector and cutter in frames of `frame_samples` and collects what
// was cut. Each call builds its own detector and queue, so runs with different frame sizes share
// no state.
std::vector<Segment> detect(const std::vector<float> &samples, size_t frame_samples)
{
    SherpaBackends backends(VELOK_LIBRARY_FOLDER);
    Config config;
    auto detector = backends.create_detector(detector_params(config, VELOK_SILERO_MODEL));
    EXPECT_TRUE(detector) << detector.error();
    // ASSERT macros need a function that returns void, so the failure is recorded above and the
    // function leaves here by hand before the detector is used.
    if (!detector)
        return {};
    SegmentQueue queue;
    FrameOutput output(stderr);
    SegmentCutter cutter(**detector, queue, 0, output);
    for (size_t i = 0; i < samples.size(); i += frame_samples) {
        // The last frame is usually shorter. Five seconds are 80000 samples: with frames of 4096
        // that makes 19 full frames (77824 samples) and one of 2176.
        const size_t n = std::min(frame_samples, samples.size() - i);
        // The cutter takes bytes, as audio arrives in a frame, so the count is multiplied by the
        // four bytes of a float.
        cutter.feed_audio(
            std::string_view(reinterpret_cast<const char *>(samples.data() + i), n * 4));
    }
    // The order matters: the flush lets the cutter finish with the end of the audio while the
    // queue still accepts segments, and the close lets the loop below end once the queue is
    // drained.
    cutter.flush();
    queue.close();
    std::vector<Segment> out;
    while (auto s = queue.pop())
        out.push_back(std::move(*s));
    return out;
}

TEST(LibraryDetector, ThreeSpokenSentencesGiveThreeSegments)
{
    const auto samples = read_samples(kFixtures + "/three-sentences.f32");
    const auto spans = fixture_spans();
    // Frames of any size cut the same segments.
    for (size_t frame : { 1000u, 4096u, 16000u }) {
        const auto segments = detect(samples, frame);
        // Stops the test on a wrong count, because the loop below indexes three segments.
        ASSERT_EQ(segments.size(), 3u) << frame;
        for (size_t i = 0; i < 3; ++i) {
            // `at` is in milliseconds and the span in seconds. The start may be off by 0.15 s and
            // the length by 0.5 s, since the detector decides for itself how much quiet to keep
            // around the speech.
            EXPECT_NEAR(segments[i].at / 1000.0, spans[i].start, 0.15) << i;
            EXPECT_NEAR(segments[i].samples.size() / 16000.0, spans[i].length, 0.5) << i;
        }
        // Stricter than the tolerances above: the second segment has to start at the same
        // millisecond for each frame size.
        EXPECT_EQ(segments[1].at, detect(samples, 1000)[1].at);
    }
    // Five seconds of silence have to give no segment at all, even after the flush.
    EXPECT_TRUE(detect(std::vector<float>(5 * 16000, 0.0f), 4096).empty());
}

TEST(LibraryDetector, PoppingAnEmptyDetectorIsHarmless)
{
    // The library corrupts its heap on this; the engine's detector asks first.
    SherpaBackends backends(VELOK_LIBRARY_FOLDER);
    Config config;
    auto detector = backends.create_detector(detector_params(config, VELOK_SILERO_MODEL));
    ASSERT_TRUE(detector) << detector.error();
    EXPECT_TRUE((*detector)->empty());
    // More than one pop, then a look at the front: each has to leave the detector empty and
    // usable, and the front of an empty detector is a segment without samples.
    for (int i = 0; i < 3; ++i)
        (*detector)->pop();
    EXPECT_TRUE((*detector)->front().samples.empty());
    EXPECT_TRUE((*detector)->empty());
}

TEST(LibraryRecognizer, HearsTheScriptAndNamesTheLanguage)
{
    SherpaBackends backends(VELOK_LIBRARY_FOLDER);
    const AsrConfig asr { kFixtures + "/tiny-encoder.onnx", kFixtures + "/tiny-decoder.onnx",
        kFixtures + "/tiny-tokens.txt" };
    const auto samples = read_samples(kFixtures + "/three-sentences.f32");
    // Skips the first second and takes the next 2.5 s (40000 samples at 16 kHz), which holds the
    // first sentence. The recording has to be at least 56000 samples long for this.
    const std::vector<float> sentence(samples.begin() + 16000, samples.begin() + 16000 + 40000);

    // With no language given, the model detects it, and the result reports what it found.
    auto automatic = backends.create_recognizer(asr, "", 2);
    ASSERT_TRUE(automatic) << automatic.error();
    const auto heard = (*automatic)->decode(sentence);
    EXPECT_EQ(heard.text, "Hello world.");
    EXPECT_EQ(heard.lang, "en");
    // Empty audio gives empty text and not a failure.
    EXPECT_EQ((*automatic)->decode({}).text, "");

    auto german = backends.create_recognizer(asr, "de", 1);
    ASSERT_TRUE(german) << german.error();
    // The same English sentence as above: a configured language is reported as given, without
    // detection.
    EXPECT_EQ((*german)->decode(sentence).lang, "de");

    // The library would end the process at the first decode; the engine refuses at start-up.
    auto unknown = backends.create_recognizer(asr, "xx", 1);
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error(), "language xx is not supported by the model");
    EXPECT_TRUE(whisper_knows_language(asr.encoder, "ru"));
    // An encoder that cannot be read is not held against the language, so the answer is yes even
    // for xx and the error about the file is left to the loading of the model.
    EXPECT_TRUE(whisper_knows_language("/nonexistent.onnx", "xx"));

    // A token table stands in for each model file. The files exist, so the failure comes from
    // parsing them, and the library's own message has to reach the caller.
    const AsrConfig broken { kFixtures + "/tiny-tokens.txt", kFixtures + "/tiny-tokens.txt",
        kFixtures + "/tiny-tokens.txt" };
    auto unreadable = backends.create_recognizer(broken, "", 1);
    ASSERT_FALSE(unreadable);
    EXPECT_NE(unreadable.error().find("Protobuf parsing failed"), std::string::npos)
        << unreadable.error();
}

// Cosine similarity, summed in double to keep rounding small. For (1, 0) and (0.9, 0.1) it gives
// 0.9 / sqrt(0.82), about 0.994. `b` must be at least as long as `a`; a zero vector gives NaN,
// which fails the comparison that uses it.
double cosine(const std::vector<float> &a, const std::vector<float> &b)
{
    double dot = 0, na = 0, nb = 0;
    for (size_t i = 0; i < a.size(); ++i) {
        dot += double(a[i]) * b[i];
        na += double(a[i]) * a[i];
        nb += double(b[i]) * b[i];
    }
    return dot / std::sqrt(na * nb);
}

TEST(LibraryExtractor, VoicePrintsTellALowVoiceFromAHighOne)
{
    SherpaBackends backends(VELOK_LIBRARY_FOLDER);
    auto extractor = backends.create_extractor(kFixtures + "/speaker.onnx", 1);
    ASSERT_TRUE(extractor) << extractor.error();
    const auto male = read_samples(kFixtures + "/male.f32");
    const auto female = read_samples(kFixtures + "/female.f32");
    const size_t half = male.size() / 2;
    // Two halves of one recording serve as two utterances of the same voice, so their prints have
    // to be closer to each other than to the other recording's.
    const std::vector<float> male_a(male.begin(), male.begin() + half);
    const std::vector<float> male_b(male.begin() + half, male.end());
    const auto ea = (*extractor)->compute(male_a);
    const auto eb = (*extractor)->compute(male_b);
    const auto ef = (*extractor)->compute(female);
    ASSERT_TRUE(ea && eb && ef);
    EXPECT_EQ(ea->size(), 192u);
    EXPECT_GT(cosine(*ea, *eb), cosine(*ea, *ef));
    // No audio gives no voice print, not a print of zeros.
    EXPECT_FALSE((*extractor)->compute({}));

    // Speaker identification on them: two speakers, each found again. The made-up embedder
    // separates less than a trained one, hence the low threshold.
    auto tracker = new_speaker_tracker(kFixtures + "/speaker.onnx", 0.3f, 1, backends);
    ASSERT_TRUE(tracker) << tracker.error();
    // The order is part of the test: the first half founds speaker 0, the other voice founds
    // speaker 1, and the second half then has to go back to speaker 0 and not to the most recent
    // one.
    const auto first = (*tracker)->identify(male_a);
    const auto second = (*tracker)->identify(female);
    const auto third = (*tracker)->identify(male_b);
    EXPECT_EQ(first.speaker, 0u);
    EXPECT_EQ(first.gender, GenderCode::Male);
    EXPECT_EQ(second.speaker, 1u);
    EXPECT_EQ(second.gender, GenderCode::Female);
    EXPECT_EQ(third.speaker, 0u);
}

TEST(LibrarySynthesizer, SpeedAndSpeakerReachTheVoice)
{
    SherpaBackends backends(VELOK_LIBRARY_FOLDER);
    TtsConfig one { kFixtures + "/voice-one/model.onnx", kFixtures + "/voice-one/tokens.txt",
        kEspeakData, 1.0f, 0, "" };
    auto voice = backends.create_synthesizer(one, 1);
    ASSERT_TRUE(voice) << voice.error();
    auto normal = (*voice)->generate("Hello world.", 0, 1.0f);
    ASSERT_TRUE(normal) << normal.error();
    EXPECT_EQ(normal->sample_rate, 22050);
    ASSERT_GT(normal->samples.size(), 0u);
    EXPECT_EQ(normal->samples.size() % 256, 0u);
    auto fast = (*voice)->generate("Hello world.", 0, 2.0f);
    ASSERT_TRUE(fast);
    // Twice the speed gives exactly half the samples, which shows that the speed reaches the
    // model.
    EXPECT_EQ(fast->samples.size(), normal->samples.size() / 2);

    // Copied so that only the model and its token table differ from the first voice.
    TtsConfig four = one;
    four.model = kFixtures + "/voice-four/model.onnx";
    four.tokens = kFixtures + "/voice-four/tokens.txt";
    auto many = backends.create_synthesizer(four, 1);
    ASSERT_TRUE(many) << many.error();
    // Speakers count from 0, so number 3 is the fourth.
    auto third = (*many)->generate("Hello world.", 3, 1.0f);
    ASSERT_TRUE(third);
    size_t rises = 0;
    // Counts the upward zero crossings, one for each cycle of a plain tone. Dividing by the
    // duration gives the frequency: 225 rises in 11025 samples, half a second, are 450 Hz. A cycle
    // cut off at either end can shift the count by one, hence the tolerance.
    for (size_t i = 1; i < third->samples.size(); ++i)
        rises += third->samples[i - 1] < 0 && third->samples[i] >= 0;
    const double hz = rises * 22050.0 / third->samples.size();
    EXPECT_NEAR(hz, 450.0, 10.0);
}

} // namespace
} // namespace velok::voice
