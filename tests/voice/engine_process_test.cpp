// The built velok-voice over pipes, as the main program drives it.
#include <QProcess>
#include <QProcessEnvironment>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <iostream>
#include <iterator>
#include <poll.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "fakes.h"
#include "support/temp_folder.h"
#include "voice/frames.h"

namespace velok::voice {
namespace {

const std::string kFixtures = VELOK_VOICE_FIXTURES;

struct EngineRun
{
    int exit_code = -1;
    std::vector<Frame> frames;
    std::vector<Event> events;
    QByteArray errors;
};

struct EngineProcess : ::testing::Test
{
    velok::test::TempFolder temp;

    // The program to run; a copy elsewhere runs without what lies beside the built one.
    std::string program = VELOK_VOICE_PROGRAM;

    // The engine with its temporary folder in `temp`, given `input`.
    void start(QProcess &process, const std::string &input)
    {
        auto env = QProcessEnvironment::systemEnvironment();
        env.insert("TMPDIR", temp.path());
        process.setProcessEnvironment(env);
        process.start(QString::fromStdString(program), {});
        EXPECT_TRUE(process.waitForStarted(5000));
        process.write(input.data(), static_cast<qint64>(input.size()));
    }

    EngineRun run(const std::string &input)
    {
        QProcess process;
        start(process, input);
        process.closeWriteChannel();
        EXPECT_TRUE(process.waitForFinished(60000));
        EngineRun result;
        result.exit_code = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
        result.errors = process.readAllStandardError();
        const QByteArray out = process.readAllStandardOutput();
        test::MemoryInput frames(out.toStdString());
        while (auto frame = read_frame(frames.file())) {
            if (frame->kind == 'E')
                result.events.push_back(Event::parse(frame->payload));
            result.frames.push_back(std::move(*frame));
        }
        return result;
    }

    static std::string audio(const std::string &name)
    {
        std::ifstream in(kFixtures + "/" + name + ".f32", std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), {});
    }

    // The audio as the main program sends it: a frame of 4096 samples at a time.
    static std::string audio_frames(const std::string &name = "three-sentences")
    {
        const std::string samples = audio(name);
        std::string out;
        for (size_t i = 0; i < samples.size(); i += 4096 * 4)
            out += encode_frame('A', samples.substr(i, 4096 * 4));
        return out;
    }

    static std::string config(bool test, const std::string &extra = "")
    {
        Event c;
        c["asr"] = { { "encoder", kFixtures + "/tiny-encoder.onnx" },
            { "decoder", kFixtures + "/tiny-decoder.onnx" },
            { "tokens", kFixtures + "/tiny-tokens.txt" } };
        c["source"] = "auto";
        c["target"] = "ru";
        c["tts"] = { { "model", kFixtures + "/voice-one/model.onnx" },
            { "tokens", kFixtures + "/voice-one/tokens.txt" },
            { "dataDir", "/usr/lib/x86_64-linux-gnu/espeak-ng-data" } };
        c["speakers"] = { { "model", kFixtures + "/speaker.onnx" } };
        c["test"] = test;
        std::string text = c.dump();
        if (!extra.empty())
            text.insert(text.size() - 1, "," + extra);
        return text;
    }

    std::vector<std::string> kinds(const EngineRun &r)
    {
        std::vector<std::string> out;
        for (const auto &f : r.frames)
            out.push_back(f.kind == 'E' ? Event::parse(f.payload)["type"].get<std::string>()
                                        : std::string(1, f.kind));
        return out;
    }

    bool temp_is_empty() { return std::filesystem::is_empty(temp.path().toStdString()); }
};

TEST_F(EngineProcess, TestModeCutsThreeSentencesAndEndsOnQuit)
{
    const EngineRun r
        = run(encode_frame('C', config(true)) + audio_frames() + encode_frame('Q', ""));
    EXPECT_EQ(r.exit_code, 0);
    ASSERT_EQ(kinds(r), (std::vector<std::string> { "ready", "heard", "heard", "heard" }));
    for (int i = 1; i <= 3; ++i) {
        EXPECT_EQ(
            r.events[i]["text"].get<std::string>().rfind("phrase " + std::to_string(i) + " (", 0),
            0u);
        EXPECT_EQ(r.events[i]["translate"], true);
    }
    EXPECT_TRUE(r.errors.isEmpty()) << r.errors.toStdString();
    EXPECT_TRUE(temp_is_empty());
}

// The self-test's two people: in test mode the pitch alone gives each voice a speaker of its
// own gender, and a phrase's length tells which voice spoke it.
TEST_F(EngineProcess, TestModeGivesALowAndAHighVoiceASpeakerEach)
{
    const EngineRun r
        = run(encode_frame('C', config(true)) + audio_frames("two-voices") + encode_frame('Q', ""));
    EXPECT_EQ(r.exit_code, 0) << r.errors.toStdString();
    ASSERT_EQ(kinds(r), (std::vector<std::string> { "ready", "heard", "heard" }));
    const auto seconds = [](const Event &e) {
        const auto text = e["text"].get<std::string>();
        return std::stod(text.substr(text.find('(') + 1));
    };
    EXPECT_LT(seconds(r.events[1]), 2.0) << r.events[1].dump();
    EXPECT_EQ(r.events[1]["speaker"], 0);
    EXPECT_EQ(r.events[1]["gender"], "male");
    EXPECT_GE(seconds(r.events[2]), 2.0) << r.events[2].dump();
    EXPECT_EQ(r.events[2]["speaker"], 1);
    EXPECT_EQ(r.events[2]["gender"], "female");
}

TEST_F(EngineProcess, FullModeRecognisesIdentifiesAndSpeaks)
{
    const EngineRun r = run(encode_frame('C', config(false)) + audio_frames()
        + encode_frame('T',
            R"({"text":"Привет, мир.","speaker":0,"gender":"male","lang":"en","at":1022,"ms":40})")
        + encode_frame('Q', ""));
    EXPECT_EQ(r.exit_code, 0) << r.errors.toStdString();
    ASSERT_FALSE(r.events.empty());
    EXPECT_EQ(r.events[0]["type"], "ready");
    size_t heard = 0;
    size_t speech = 0;
    for (const auto &e : r.events) {
        if (e["type"] == "heard") {
            ++heard;
            EXPECT_EQ(e["text"], "Hello world.");
            EXPECT_EQ(e["lang"], "en");
            EXPECT_EQ(e["translate"], true);
            EXPECT_TRUE(e["speaker"].is_number_unsigned());
        }
    }
    for (const auto &f : r.frames) {
        if (f.kind != 'S')
            continue;
        ++speech;
        uint32_t rate;
        std::memcpy(&rate, f.payload.data(), 4);
        EXPECT_EQ(rate, 22050u);
        EXPECT_GT(f.payload.size(), 4u + 4 * 1000);
    }
    EXPECT_EQ(heard, 3u);
    EXPECT_EQ(speech, 1u);
    EXPECT_TRUE(temp_is_empty());
}

TEST_F(EngineProcess, BrokenStreamsGetTheirErrorsWithoutACrash)
{
    // Too large a first frame: the payload is never read.
    std::string huge("C", 1);
    const uint32_t over = kMaxFramePayload + 1;
    huge.append(reinterpret_cast<const char *>(&over), 4);
    EngineRun r = run(huge);
    EXPECT_EQ(r.exit_code, 1);
    ASSERT_EQ(r.events.size(), 1u);
    EXPECT_EQ(r.events[0]["message"], "no configuration: frame too large");
    EXPECT_EQ(r.events[0]["fatal"], true);

    // Unknown kinds are skipped; a frame cut short ends the run like a quit.
    r = run(encode_frame('C', config(true)) + encode_frame('Z', "unknown") + audio_frames()
        + encode_frame('A', std::string(400, '\0')).substr(0, 200));
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(kinds(r), (std::vector<std::string> { "ready", "heard", "heard", "heard" }));

    // A length over the limit after start-up ends the run as well.
    r = run(encode_frame('C', config(true)) + huge);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(kinds(r), std::vector<std::string> { "ready" });

    r = run(encode_frame('A', "1234"));
    EXPECT_EQ(r.exit_code, 1);
    ASSERT_EQ(r.events.size(), 1u);
    EXPECT_EQ(r.events[0]["message"], "expected a configuration frame");
    EXPECT_TRUE(temp_is_empty());
}

// What a program said: its exit code (-1 when it did not end in time or by itself) and output.
struct ProgramRun
{
    int exit_code = -1;
    std::string output;
};

// Runs `program` given `input`; with `hidden`, inside a mount namespace of its own in which that
// folder is an empty file system.
ProgramRun run_program(
    const std::string &program, const std::string &input = "", const std::string &hidden = "")
{
    QProcess process;
    if (hidden.empty()) {
        process.start(QString::fromStdString(program), {});
    } else {
        process.start(QStringLiteral("unshare"),
            { QStringLiteral("-m"), QStringLiteral("sh"), QStringLiteral("-c"),
                QStringLiteral("mount -t tmpfs none \"$0\" && exec \"$1\""),
                QString::fromStdString(hidden), QString::fromStdString(program) });
    }
    ProgramRun r;
    if (!process.waitForStarted(5000))
        return r;
    process.write(input.data(), static_cast<qint64>(input.size()));
    process.closeWriteChannel();
    if (!process.waitForFinished(60000)) {
        process.kill();
        process.waitForFinished();
        return r;
    }
    r.exit_code = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    r.output = process.readAllStandardOutput().toStdString();
    return r;
}

// Whether this process may hide a folder from a child, in a mount namespace (root only).
bool can_hide_folders()
{
    return std::system("unshare -m true >/dev/null 2>&1") == 0;
}

// Whether the computer can translate is the translation check's answer, and the engine, which
// opens its module the same way, fails for the same reason: in a folder holding a copy of the
// program with its speech library, the check, and a module that is absent, not a library, the
// built one, or the built one whose CTranslate2 library has gone from its folder.
TEST_F(EngineProcess, TheTranslationCheckAndTheEngineGiveOneAnswer)
{
    velok::test::TempFolder bare;
    const std::filesystem::path built = VELOK_VOICE_PROGRAM;
    const std::filesystem::path folder = bare.path().toStdString();
    std::filesystem::copy_file(built, folder / "velok-voice");
    std::filesystem::copy_file(VELOK_TRANSLATION_CHECK, folder / "velok-voice-mt-check");
    for (const char *library : { "libsherpa-onnx-c-api.so", "libonnxruntime.so" })
        std::filesystem::create_symlink(built.parent_path() / library, folder / library);
    const std::string engine = (folder / "velok-voice").string();
    const std::string check = (folder / "velok-voice-mt-check").string();
    const std::string module = (folder / "velok-voice-mt.so").string();
    const std::string dir = temp.path().toStdString() + "/mt";
    std::filesystem::create_directories(dir);
    std::ofstream(dir + "/model.bin") << "weights";
    const std::string translating = encode_frame('C',
        config(false,
            R"("mt":{"kind":"m2m100","dir":")" + dir + R"(","spm":")" + kFixtures
                + R"(/tiny.model"})"));

    struct Case
    {
        std::string what;
        std::function<bool()> set_up; // false: the case cannot be made here
        std::string hidden; // a folder the programs do not see
        std::string said; // the start of the check's reason; empty: the module opens
    };
    std::string library_folder;
#ifdef VELOK_CTRANSLATE2_LIBRARY
    library_folder = std::filesystem::path(VELOK_CTRANSLATE2_LIBRARY).parent_path().string();
#endif
    const auto copy_module = [&] {
#ifdef VELOK_TRANSLATION_MODULE
        std::filesystem::copy_file(
            VELOK_TRANSLATION_MODULE, module, std::filesystem::copy_options::overwrite_existing);
        return true;
#else
        return false;
#endif
    };
    const std::vector<Case> cases = {
        { "no module", [] { return true; }, "",
            "local translation is not available in this build (CTranslate2 was not found)" },
        { "a module that is no library",
            [&] {
                std::ofstream(module) << "not a library";
                return true;
            },
            "", "cannot open " + module + ": " },
        { "the built module", copy_module, "", "" },
        { "the built module without its library",
            [&] { return copy_module() && can_hide_folders(); }, library_folder,
            "cannot open " + module + ": libctranslate2.so.4: cannot open shared object file" },
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        if (!c.set_up()) {
            std::cout << "not made here: " << c.what << "\n";
            continue;
        }
        const ProgramRun asked = run_program(check, "", c.hidden);
        if (c.said.empty()) {
            EXPECT_EQ(asked.exit_code, 0) << asked.output;
            EXPECT_EQ(asked.output, "");
            continue;
        }
        EXPECT_EQ(asked.exit_code, 1);
        EXPECT_EQ(asked.output.rfind(c.said, 0), 0u) << asked.output;
        ASSERT_FALSE(asked.output.empty());
        EXPECT_EQ(asked.output.find('\n'), asked.output.size() - 1) << "one line";
        // The engine asked to translate ends with the same reason.
        const ProgramRun started = run_program(engine, translating, c.hidden);
        EXPECT_EQ(started.exit_code, 1);
        test::MemoryInput frames(started.output);
        const auto frame = read_frame(frames.file());
        ASSERT_TRUE(frame);
        const Event fatal = Event::parse(frame->payload);
        EXPECT_EQ(fatal["message"],
            "translation model: " + asked.output.substr(0, asked.output.size() - 1));
        EXPECT_EQ(fatal["fatal"], true);
    }
}

// Files of the wrong kind in each slot: the library would end the engine with exit 255 inside
// its constructors, or say "ready" and crash at the first segment or the first speech.
TEST_F(EngineProcess, ModelsOfTheWrongKindStopStartUpNamingTheirFile)
{
    velok::test::TempFolder files;
    const std::string no_start = files.write("no-start.txt", "_ 0\n$ 2\na 4\n").toStdString();
    const std::string voice = kFixtures + "/voice-one/model.onnx";
    const std::string voice_tokens = kFixtures + "/voice-one/tokens.txt";
    const std::string decoder = kFixtures + "/tiny-decoder.onnx";
    const std::string whisper_tokens = kFixtures + "/tiny-tokens.txt";
    const std::string speaker = kFixtures + "/speaker.onnx";
    struct Case
    {
        std::vector<std::string> key;
        std::string path;
        std::string message;
    };
    const std::vector<Case> cases = {
        { { "speakers", "model" }, voice,
            "speaker model: " + voice
                + " is not a speaker embedding model: its metadata has no output_dim" },
        { { "asr", "encoder" }, decoder,
            "speech recognition: " + decoder
                + " is not a Whisper encoder: its metadata has no n_mels" },
        { { "asr", "tokens" }, voice_tokens,
            "speech recognition: " + voice_tokens
                + " is not a Whisper token table: line 1 is not a token in base64 and its number" },
        { { "tts", "model" }, speaker,
            "voice: " + speaker + " is not a piper voice: its metadata has no n_speakers" },
        { { "tts", "tokens" }, whisper_tokens,
            "voice: " + whisper_tokens
                + " is not a piper token table: line 1 is not one character and its number" },
        { { "tts", "tokens" }, no_start,
            "voice: " + no_start + " is not a piper token table: it has no \"^\" token" },
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path);
        Event configuration = Event::parse(config(false));
        configuration[c.key[0]][c.key[1]] = c.path;
        const EngineRun r = run(encode_frame('C', configuration.dump())
            + encode_frame('T', R"({"text":"hello"})") + audio_frames() + encode_frame('Q', ""));
        EXPECT_EQ(r.exit_code, 1) << r.errors.toStdString();
        ASSERT_EQ(r.events.size(), 1u);
        EXPECT_EQ(r.events[0]["message"], c.message);
        EXPECT_EQ(r.events[0]["fatal"], true);
        EXPECT_TRUE(temp_is_empty());
    }
}

// A path is read as the library reads it, up to the first NUL: one with a NUL inside would load
// a file other than the one named.
TEST_F(EngineProcess, APathWithANulInsideIsMissing)
{
    velok::test::TempFolder files;
    const std::string mt = files.path().toStdString();
    files.write("model.bin", "weights");
    const std::string cut("\0.bak", 5);
    struct Case
    {
        std::vector<std::string> key;
        std::string path;
        std::string message;
    };
    const std::vector<Case> cases = {
        { { "asr", "encoder" }, kFixtures + "/tiny-encoder.onnx" + cut,
            "speech recognition model is missing: " },
        { { "asr", "tokens" }, kFixtures + "/tiny-tokens.txt" + cut,
            "speech recognition model is missing: " },
        { { "speakers", "model" }, kFixtures + "/speaker.onnx" + cut,
            "speaker model is missing: " },
        { { "tts", "model" }, kFixtures + "/voice-one/model.onnx" + cut, "voice is missing: " },
        { { "tts", "dataDir" }, "/usr/lib/x86_64-linux-gnu/espeak-ng-data" + cut,
            "voice is missing: " },
        { { "mt", "dir" }, mt + cut, "translation model is missing: " },
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.message);
        Event configuration = Event::parse(config(false));
        if (c.key[0] == "mt")
            configuration["mt"] = { { "kind", "m2m100" }, { "spm", kFixtures + "/tiny.model" } };
        configuration[c.key[0]][c.key[1]] = c.path;
        const EngineRun r = run(encode_frame('C', configuration.dump()) + encode_frame('Q', ""));
        EXPECT_EQ(r.exit_code, 1) << r.errors.toStdString();
        ASSERT_EQ(r.events.size(), 1u);
        EXPECT_EQ(r.events[0]["message"], c.message + c.path);
    }
}

TEST_F(EngineProcess, TextFramesNestedWithoutBoundAreDropped)
{
    const std::string deep(60000, '[');
    const std::string nested = std::string(100, '[') + std::string(100, ']');
    const EngineRun r = run(encode_frame('C', config(true))
        + encode_frame('T', R"({"text":"deep","lang":)" + deep + std::string(60000, ']') + "}")
        + encode_frame('T', R"({"text":"unclosed","lang":)" + deep)
        + encode_frame('T', R"({"text":"nested","lang":)" + nested + "}") + encode_frame('Q', ""));
    EXPECT_EQ(r.exit_code, 0) << r.errors.toStdString();
    ASSERT_EQ(kinds(r), (std::vector<std::string> { "ready", "translated", "S" }));
    EXPECT_EQ(r.events[1]["text"], "nested");
    EXPECT_EQ(r.events[1]["lang"].dump(), nested);
}

TEST_F(EngineProcess, ATextTooLongToSpeakIsRefusedAndTheNextIsSpoken)
{
    // As a frame this would be about 600 MB of speech.
    const std::string long_text(260000, 'a');
    const EngineRun r = run(encode_frame('C', config(false))
        + encode_frame('T', R"({"text":")" + long_text + R"("})")
        + encode_frame('T', R"({"text":"Hello world."})") + encode_frame('Q', ""));
    EXPECT_EQ(r.exit_code, 0) << r.errors.toStdString();
    // The refusal comes from the speech worker, so it may come before or after the frame loop
    // announces the second text; the speech itself comes last.
    auto seen = kinds(r);
    ASSERT_EQ(seen.size(), 5u);
    EXPECT_EQ(seen.front(), "ready");
    EXPECT_EQ(seen.back(), "S");
    std::sort(seen.begin() + 1, seen.end() - 1);
    EXPECT_EQ(
        seen, (std::vector<std::string> { "ready", "error", "translated", "translated", "S" }));
    EXPECT_EQ(r.events[1]["text"], long_text);
    const auto refusal = std::find_if(r.events.begin(), r.events.end(),
        [](const auto &e) { return e.value("type", "") == "error"; });
    ASSERT_NE(refusal, r.events.end());
    EXPECT_EQ(
        (*refusal)["message"], "speech: text too long to speak (260000 characters, at most 4000)");
    // The test voice gives 256 samples a phoneme.
    EXPECT_GT(r.frames[4].payload.size(), 4u);
    EXPECT_EQ((r.frames[4].payload.size() - 4) % (4 * 256), 0u);
}

// The frames a running engine writes, taken as they come.
class FrameReader
{
public:
    explicit FrameReader(QProcess &process)
        : m_process(process)
    { }

    // The next frame; none once the engine has ended and everything it wrote is read, or when
    // `deadline` comes first.
    std::optional<Frame> next(std::chrono::steady_clock::time_point deadline)
    {
        while (true) {
            if (auto frame = take())
                return frame;
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                return std::nullopt;
            if (m_process.bytesAvailable() == 0 && m_process.state() == QProcess::NotRunning)
                return std::nullopt;
            m_process.waitForReadyRead(static_cast<int>(std::min<long long>(left.count(), 200)));
            m_buffer += m_process.readAllStandardOutput().toStdString();
        }
    }

private:
    std::optional<Frame> take()
    {
        if (m_buffer.size() < 5)
            return std::nullopt;
        uint32_t size;
        std::memcpy(&size, m_buffer.data() + 1, 4);
        if (m_buffer.size() < 5 + size_t(size))
            return std::nullopt;
        Frame frame { m_buffer[0], m_buffer.substr(5, size) };
        m_buffer.erase(0, 5 + size_t(size));
        return frame;
    }

    QProcess &m_process;
    std::string m_buffer;
};

// Seconds of audio in a speech frame.
double speech_seconds(const Frame &frame)
{
    uint32_t rate = 0;
    std::memcpy(&rate, frame.payload.data(), 4);
    return rate == 0 ? 0.0 : double((frame.payload.size() - 4) / 4) / rate;
}

// A long text is spoken in parts, each sent as soon as it is made; audio and a flush are taken
// in while it is spoken, and a quit sent early ends the engine once the part in hand is out.
TEST_F(EngineProcess, ALongTextIsSpokenInPartsAndAQuitStopsItBetweenThem)
{
    std::string text;
    for (int i = 0; i < 4000; ++i)
        text += "漢";
    // Spoken whole, this text is about nine minutes of speech.
    const double whole_seconds = 500;
    // A voice that takes its time, as a real one does: the whole text takes about a minute.
    Event configuration = Event::parse(config(false));
    configuration["tts"]["model"] = kFixtures + "/voice-slow/model.onnx";
    configuration["tts"]["tokens"] = kFixtures + "/voice-slow/tokens.txt";
    QProcess process;
    start(process,
        encode_frame('C', configuration.dump())
            + encode_frame('T', Event { { "text", text } }.dump()));
    FrameReader reader(process);
    const auto in = [](int seconds) {
        return std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    };
    std::vector<Frame> speech;
    std::vector<std::string> seen;
    // Reads until `wanted` holds for an event, keeping the speech frames.
    const auto read_until = [&](std::chrono::steady_clock::time_point deadline,
                                const std::function<bool(const Event &)> &wanted) {
        while (auto frame = reader.next(deadline)) {
            if (frame->kind == 'S') {
                speech.push_back(std::move(*frame));
                continue;
            }
            const Event event = Event::parse(frame->payload);
            seen.push_back(event.value("type", ""));
            if (wanted(event))
                return true;
        }
        return false;
    };
    ASSERT_TRUE(read_until(in(60), [](const Event &e) { return e["type"] == "translated"; }))
        << testing::PrintToString(seen);

    // Three sentences and a flush, while the text is being spoken: all three are heard.
    process.write(QByteArray::fromStdString(audio_frames() + encode_frame('F', "")));
    int heard = 0;
    ASSERT_TRUE(read_until(in(60), [&](const Event &e) {
        return e["type"] == "heard" && ++heard == 3;
    })) << testing::PrintToString(seen);
    const size_t before_quit = speech.size();

    // The quit: the part being made is the last.
    process.write(QByteArray::fromStdString(encode_frame('Q', "")));
    process.closeWriteChannel();
    const auto quit_at = std::chrono::steady_clock::now();
    read_until(in(30), [](const Event &) { return false; });
    process.waitForFinished(int(std::max<long long>(0,
        std::chrono::duration_cast<std::chrono::milliseconds>(
            quit_at + std::chrono::seconds(30) - std::chrono::steady_clock::now())
            .count())));
    const bool ended = process.state() == QProcess::NotRunning;
    const auto took = std::chrono::duration<double>(std::chrono::steady_clock::now() - quit_at);
    if (!ended) {
        process.kill();
        process.waitForFinished();
    }
    ASSERT_TRUE(ended) << "the engine was still speaking " << took.count() << " s after the quit";
    EXPECT_EQ(process.exitCode(), 0);
    EXPECT_EQ(std::count(seen.begin(), seen.end(), "error"), 0) << testing::PrintToString(seen);
    ASSERT_FALSE(speech.empty());
    EXPECT_LE(speech.size() - before_quit, 2u) << "parts after the quit";
    for (const Frame &frame : speech) {
        const double seconds = speech_seconds(frame);
        EXPECT_GT(seconds, 0.0);
        // A part is a few dozen seconds of speech at most.
        EXPECT_LT(seconds, whole_seconds / 8);
    }
}

// Nothing of the detector's model stays behind, however the engine ends.
TEST_F(EngineProcess, TheDetectorModelIsGoneOnceTheEngineIsReady)
{
    QProcess process;
    start(process, encode_frame('C', config(true)));
    QByteArray out;
    std::optional<Frame> first;
    while (!first && process.waitForReadyRead(10000)) {
        out += process.readAllStandardOutput();
        test::MemoryInput frames(out.toStdString());
        if (auto frame = read_frame(frames.file()))
            first = std::move(*frame);
    }
    ASSERT_TRUE(first);
    EXPECT_EQ(Event::parse(first->payload)["type"], "ready");
    EXPECT_TRUE(temp_is_empty());
    process.kill();
    ASSERT_TRUE(process.waitForFinished(5000));
    EXPECT_TRUE(temp_is_empty());
}

} // namespace
} // namespace velok::voice

namespace velok::voice {
namespace {

TEST_F(EngineProcess, AReaderThatGoesAwayDoesNotEndTheEngine)
{
    int input[2];
    int output[2];
    ASSERT_EQ(pipe(input), 0);
    ASSERT_EQ(pipe(output), 0);
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(input[0], 0);
        dup2(output[1], 1);
        const int null = ::open("/dev/null", O_WRONLY);
        dup2(null, 2);
        close(input[1]);
        close(output[0]);
        execl(VELOK_VOICE_PROGRAM, VELOK_VOICE_PROGRAM, nullptr);
        _exit(127);
    }
    // Our own writes to a dead engine must fail, not end the test; set after the fork, since an
    // ignored signal stays ignored in the child.
    const auto previous = std::signal(SIGPIPE, SIG_IGN);
    close(input[0]);
    close(output[1]);
    close(output[0]); // nobody reads what the engine writes
    const std::string frames = encode_frame('C', config(true)) + audio_frames()
        + encode_frame('T', R"({"text":"still here"})") + encode_frame('Q', "");
    size_t done = 0;
    while (done < frames.size()) {
        const ssize_t n = write(input[1], frames.data() + done, frames.size() - done);
        if (n <= 0)
            break;
        done += static_cast<size_t>(n);
    }
    close(input[1]);
    std::signal(SIGPIPE, previous);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

} // namespace
} // namespace velok::voice

namespace velok::voice {
namespace {

struct BoundedRun
{
    bool ended = false; // within the time given
    int exit_code = -1; // -1 when ended by a signal
    std::vector<Event> events;
};

// Models loaded with one thread each: the address space then hardly depends on the machine.
// (With many threads and little address space, the model runtime can hang creating them.)
constexpr int kBoundedThreads = 1;

// The engine given `input`, with its address space held to `memory` bytes and killed when it
// has not ended `seconds` after its input closed.
BoundedRun run_bounded(
    const std::string &temp_root, const std::string &input, int seconds, rlim_t memory)
{
    int to_engine[2];
    int from_engine[2];
    BoundedRun result;
    if (pipe2(to_engine, O_CLOEXEC) != 0 || pipe2(from_engine, O_CLOEXEC) != 0)
        return result;
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(to_engine[0], 0);
        dup2(from_engine[1], 1);
        const int null = ::open("/dev/null", O_WRONLY);
        dup2(null, 2);
        const rlimit limit { memory, memory };
        setrlimit(RLIMIT_AS, &limit);
        setenv("TMPDIR", temp_root.c_str(), 1);
        execl(VELOK_VOICE_PROGRAM, VELOK_VOICE_PROGRAM, nullptr);
        _exit(127);
    }
    close(to_engine[0]);
    close(from_engine[1]);
    fcntl(to_engine[1], F_SETFL, O_NONBLOCK);
    const auto previous = std::signal(SIGPIPE, SIG_IGN);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    std::string out;
    size_t written = 0;
    int writing = to_engine[1];
    while (std::chrono::steady_clock::now() < deadline) {
        if (writing >= 0 && written == input.size()) {
            close(writing);
            writing = -1;
        }
        pollfd fds[2] = { { from_engine[0], POLLIN, 0 }, { writing, POLLOUT, 0 } };
        if (poll(fds, writing >= 0 ? 2 : 1, 100) < 0)
            break;
        if (writing >= 0 && (fds[1].revents & (POLLOUT | POLLERR | POLLHUP))) {
            const ssize_t n = write(writing, input.data() + written, input.size() - written);
            if (n > 0)
                written += static_cast<size_t>(n);
            else if (errno != EAGAIN)
                written = input.size(); // the engine no longer reads
        }
        if (fds[0].revents & (POLLIN | POLLHUP)) {
            char buffer[65536];
            const ssize_t n = read(from_engine[0], buffer, sizeof buffer);
            if (n <= 0) {
                result.ended = true;
                break;
            }
            out.append(buffer, static_cast<size_t>(n));
        }
    }
    if (writing >= 0)
        close(writing);
    std::signal(SIGPIPE, previous);
    if (!result.ended)
        kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    close(from_engine[0]);
    result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    test::MemoryInput frames(out);
    while (auto frame = read_frame(frames.file())) {
        if (frame->kind == 'E')
            result.events.push_back(Event::parse(frame->payload));
    }
    return result;
}

// Model files the engine must not hang, grow or crash on: it says which file is wrong in a
// fatal event and exits 1 straight away, holding no more memory than loading a model takes.
TEST_F(EngineProcess, BadModelFilesEndStartUpAtOnceNamingTheFile)
{
    velok::test::TempFolder files;
    const std::string folder = files.path().toStdString();
    const std::string fifo = folder + "/fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string no_phonemes = folder + "/no-phonemes";
    std::filesystem::create_directory(no_phonemes);
    const std::string detector = VELOK_SILERO_MODEL;
    const std::string voice = kFixtures + "/voice-one/model.onnx";
    struct Case
    {
        std::vector<std::string> key;
        std::string value;
        std::string message;
    };
    const std::vector<Case> cases = {
        { { "asr", "decoder" }, detector,
            "speech recognition: " + detector
                + " is not a Whisper decoder: it has 3 inputs where a Whisper decoder has 6" },
        { { "asr", "tokens" }, "/dev/zero", "speech recognition model is missing: /dev/zero" },
        { { "asr", "encoder" }, "/dev/zero", "speech recognition model is missing: /dev/zero" },
        { { "asr", "encoder" }, fifo, "speech recognition model is missing: " + fifo },
        { { "asr", "decoder" }, folder, "speech recognition model is missing: " + folder },
        { { "speakers", "model" }, fifo, "speaker model is missing: " + fifo },
        { { "tts", "model" }, "/dev/zero", "voice is missing: /dev/zero" },
        { { "tts", "tokens" }, fifo, "voice is missing: " + fifo },
        { { "tts", "dataDir" }, "", "voice: no espeak-ng data folder is given for " + voice },
        { { "tts", "dataDir" }, no_phonemes,
            "voice: " + voice + ": the speech library could not load it with the data folder "
                + no_phonemes },
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.key[0] + "." + c.key[1] + " = " + c.value);
        Event configuration = Event::parse(config(false));
        configuration[c.key[0]][c.key[1]] = c.value;
        configuration["threads"] = kBoundedThreads;
        const BoundedRun r = run_bounded(temp.path().toStdString(),
            encode_frame('C', configuration.dump()) + audio_frames()
                + encode_frame('T', R"({"text":"hello"})") + encode_frame('Q', ""),
            30, rlim_t(1) << 30);
        EXPECT_TRUE(r.ended);
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_EQ(r.events.size(), 1u);
        if (r.events.empty())
            continue;
        EXPECT_EQ(r.events[0]["message"], c.message);
        EXPECT_EQ(r.events[0]["fatal"], true);
        EXPECT_TRUE(temp_is_empty());
    }
}

// Each voice handed to speakers is loaded before "ready": one that cannot be stops start-up.
TEST_F(EngineProcess, AVoiceThatCannotLoadStopsStartUp)
{
    velok::test::TempFolder files;
    const std::string no_phonemes = files.path().toStdString();
    Event configuration = Event::parse(config(false));
    Event good = configuration["tts"];
    Event broken = good;
    broken["dataDir"] = no_phonemes;
    configuration["voices"] = { good, broken };
    configuration["threads"] = kBoundedThreads;
    const BoundedRun r = run_bounded(temp.path().toStdString(),
        encode_frame('C', configuration.dump()) + encode_frame('Q', ""), 30, rlim_t(1) << 30);
    EXPECT_TRUE(r.ended);
    EXPECT_EQ(r.exit_code, 1);
    ASSERT_EQ(r.events.size(), 1u);
    EXPECT_EQ(r.events[0]["message"],
        "voice: " + broken["model"].get<std::string>()
            + ": the speech library could not load it with the data folder " + no_phonemes);
}

// Keys the engine does not know are passed over whatever they hold, however deep.
TEST_F(EngineProcess, AnUnknownKeyNestedDeepIsSkipped)
{
    const std::string deep = std::string(100000, '[') + std::string(100000, ']');
    const BoundedRun r = run_bounded(temp.path().toStdString(),
        encode_frame('C', config(true, R"("later":{"more":)" + deep + "}")) + audio_frames()
            + encode_frame('Q', ""),
        30, rlim_t(1) << 30);
    EXPECT_TRUE(r.ended);
    EXPECT_EQ(r.exit_code, 0);
    ASSERT_EQ(r.events.size(), 4u);
    EXPECT_EQ(r.events[0]["type"], "ready");
    EXPECT_EQ(r.events[3]["type"], "heard");
}

} // namespace
} // namespace velok::voice
