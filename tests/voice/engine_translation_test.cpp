// Local translation in the built velok-voice: the real recogniser on its tiny test models hears
// the phrases, and CTranslate2 translates them with tiny generated models of each family
// (make_translation_models.py says what those models answer).
#include <QProcess>
#include <QProcessEnvironment>

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <sys/stat.h>
#include <thread>

#include "fakes.h"
#include "support/temp_folder.h"
#include "voice/frames.h"

namespace velok::voice {
namespace {

namespace fs = std::filesystem;

const std::string kFixtures = VELOK_VOICE_FIXTURES;
const std::string kModels = VELOK_TRANSLATION_MODELS;

struct EngineRun
{
    int exit_code = -1;
    std::vector<Event> events;
    std::string errors;

    std::vector<Event> of_type(const std::string &type) const
    {
        std::vector<Event> out;
        for (const auto &e : events) {
            if (e.value("type", "") == type)
                out.push_back(e);
        }
        return out;
    }
    std::vector<std::string> texts(const std::string &type) const
    {
        std::vector<std::string> out;
        for (const auto &e : of_type(type))
            out.push_back(e.value("text", e.value("message", "")));
        return out;
    }
};

std::string read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
}

// The first spoken sentence of the speech fixture, as the main program sends audio.
std::string one_phrase()
{
    const std::string samples = read_file(kFixtures + "/three-sentences.f32");
    // The silence before the sentence, the sentence and a second of the silence after it.
    const Event spans = Event::parse(read_file(kFixtures + "/three-sentences.json"));
    const double end = spans[0]["start"].get<double>() + spans[0]["length"].get<double>() + 1.0;
    const std::string part = samples.substr(0, static_cast<size_t>(end * 16000) * 4);
    std::string out;
    for (size_t i = 0; i < part.size(); i += 4096 * 4)
        out += encode_frame('A', part.substr(i, 4096 * 4));
    return out + encode_frame('F', "");
}

struct Translation : ::testing::Test
{
    velok::test::TempFolder temp;

    // A configuration with the recogniser `asr` ("tiny" hears «Hello world.», "two" hears
    // «Hello world. How are you?») and the model of `family` in `dir`.
    Event config(const std::string &family, const std::string &target = "de",
        const std::string &asr = "tiny", std::string dir = "")
    {
        if (dir.empty())
            dir = kModels + "/" + family;
        Event c;
        c["asr"] = { { "encoder", kFixtures + "/" + asr + "-encoder.onnx" },
            { "decoder", kFixtures + "/" + asr + "-decoder.onnx" },
            { "tokens", kFixtures + "/" + asr + "-tokens.txt" } };
        c["mt"] = { { "kind", family }, { "dir", dir }, { "spm", dir + "/sentencepiece.model" },
            { "beam", 1 }, { "repetitionPenalty", 1.0 } };
        c["source"] = "auto";
        c["target"] = target;
        c["threads"] = 1;
        return c;
    }

    // The engine with its temporary folder in `temp`, given its configuration and `frames`.
    void start(QProcess &process, const Event &configuration, const std::string &frames)
    {
        auto env = QProcessEnvironment::systemEnvironment();
        env.insert("TMPDIR", temp.path());
        process.setProcessEnvironment(env);
        process.start(VELOK_VOICE_PROGRAM, {});
        EXPECT_TRUE(process.waitForStarted(5000));
        const std::string input = encode_frame('C', configuration.dump()) + frames;
        process.write(input.data(), static_cast<qint64>(input.size()));
    }

    // The engine is killed when it has not ended within `limit_ms`.
    EngineRun run(const Event &configuration, const std::string &frames, int limit_ms = 100000)
    {
        QProcess process;
        start(process, configuration, frames + encode_frame('Q', ""));
        process.closeWriteChannel();
        EXPECT_TRUE(process.waitForFinished(limit_ms)) << "the engine did not end";
        EngineRun r;
        r.exit_code = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
        r.errors = process.readAllStandardError().toStdString();
        test::MemoryInput out(process.readAllStandardOutput().toStdString());
        while (auto frame = read_frame(out.file())) {
            if (frame->kind == 'E')
                r.events.push_back(Event::parse(frame->payload));
        }
        return r;
    }

    // A copy of the family's model folder, to damage.
    std::string copy_of(const std::string &family)
    {
        const fs::path to = fs::path(temp.path().toStdString()) / ("copy-" + family);
        fs::create_directories(to);
        for (const auto &entry : fs::directory_iterator(kModels + "/" + family))
            fs::copy_file(entry.path(), to / entry.path().filename());
        return to.string();
    }
};

TEST_F(Translation, EachFamilyTranslatesAHeardPhraseWithItsTokensStripped)
{
    for (const std::string family : { "m2m100", "nllb", "madlad" }) {
        SCOPED_TRACE(family);
        const EngineRun r = run(config(family), one_phrase());
        EXPECT_EQ(r.exit_code, 0) << r.errors;
        ASSERT_FALSE(r.events.empty());
        EXPECT_EQ(r.events.front(), Event::parse(R"({"type":"ready"})"));
        const auto heard = r.of_type("heard");
        ASSERT_EQ(heard.size(), 1u) << r.errors;
        EXPECT_EQ(heard[0]["text"], "Hello world.");
        // The engine translates this phrase itself.
        EXPECT_EQ(heard[0]["translate"], false);
        const auto translated = r.of_type("translated");
        ASSERT_EQ(translated.size(), 1u) << Event(r.events).dump();
        // The model's answer to "de" by greedy search, without "__de__", "deu_Latn" or "<2de>".
        EXPECT_EQ(translated[0]["text"], "Gut Morgen");
        EXPECT_EQ(translated[0]["lang"], "en");
        EXPECT_EQ(translated[0]["at"], heard[0]["at"]);
        EXPECT_TRUE(r.of_type("error").empty()) << Event(r.events).dump();
    }
}

TEST_F(Translation, SentencesAreTranslatedOneByOneAndJoined)
{
    for (const std::string family : { "m2m100", "madlad" }) {
        SCOPED_TRACE(family);
        const EngineRun r = run(config(family, "de", "two"), one_phrase());
        EXPECT_EQ(r.exit_code, 0) << r.errors;
        EXPECT_EQ(r.texts("heard"), std::vector<std::string> { "Hello world. How are you?" });
        // Each sentence on its own: the model answers every sentence alike.
        EXPECT_EQ(r.texts("translated"), std::vector<std::string> { "Gut Morgen Gut Morgen" });
    }
}

TEST_F(Translation, BeamAndRepetitionPenaltyReachTheLibrary)
{
    const std::string repeated = [] {
        std::string s = "encore";
        for (int i = 0; i < 20; ++i)
            s += " encore";
        return s;
    }();
    const struct
    {
        std::string family;
        std::string target;
        unsigned beam;
        double penalty;
        std::string expected; // the whole text, or its beginning when it ends with "…"
    } cases[] = {
        // Greedy search takes the likelier first word; a beam finds the likelier sentence.
        { "m2m100", "de", 1, 1.0, "Gut Morgen" },
        { "m2m100", "de", 2, 1.0, "Tag" },
        { "nllb", "de", 4, 1.0, "Tag" },
        { "madlad", "de", 8, 1.0, "Tag" },
        // The engine allows beams of 8 at most: 12 is searched as 8.
        { "m2m100", "de", 12, 1.0, "Tag" },
        // Without a penalty the model repeats itself up to the length limit; with one it stops.
        { "m2m100", "fr", 1, 1.0, repeated + "…" },
        { "m2m100", "fr", 1, 1.5, "encore Tag" },
        { "nllb", "fr", 1, 2.0, "encore Tag" },
        // Below 1 the penalty is 1.
        { "m2m100", "fr", 1, 0.5, repeated + "…" },
        { "nllb", "ru", 1, 1.0, "Привет" },
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.family + " " + c.target + " beam " + std::to_string(c.beam) + " penalty "
            + std::to_string(c.penalty));
        Event configuration = config(c.family, c.target);
        configuration["mt"]["beam"] = c.beam;
        configuration["mt"]["repetitionPenalty"] = c.penalty;
        const EngineRun r = run(configuration, one_phrase());
        EXPECT_EQ(r.exit_code, 0) << r.errors;
        const auto texts = r.texts("translated");
        ASSERT_EQ(texts.size(), 1u) << Event(r.events).dump();
        if (c.expected.ends_with("…")) {
            const std::string start = c.expected.substr(0, c.expected.size() - 3);
            EXPECT_EQ(texts[0].substr(0, start.size()), start);
            EXPECT_GT(texts[0].size(), 100 * std::string(" encore").size()) << texts[0];
        } else {
            EXPECT_EQ(texts[0], c.expected);
        }
    }
}

TEST_F(Translation, ADamagedModelStopsStartUpWithTheLibrarysWords)
{
    const struct
    {
        std::string what;
        std::function<void(const std::string &dir)> damage;
        std::string message; // the fatal message begins so
    } cases[] = {
        { "cut model.bin",
            [](const std::string &dir) {
                fs::resize_file(dir + "/model.bin", fs::file_size(dir + "/model.bin") / 2);
            },
            "translation model: File model.bin is incomplete: failed to read a buffer of size " },
        { "no vocabulary",
            [](const std::string &dir) { fs::remove(dir + "/shared_vocabulary.json"); },
            "translation model: Cannot load the target vocabulary from the model directory" },
        { "a newer binary version",
            [](const std::string &dir) {
                std::fstream f(dir + "/model.bin", std::ios::in | std::ios::out | std::ios::binary);
                const char seven[4] = { 7, 0, 0, 0 };
                f.write(seven, 4);
            },
            "translation model: Unsupported model binary version" },
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string dir = copy_of("m2m100");
        c.damage(dir);
        const EngineRun r = run(config("m2m100", "de", "tiny", dir), one_phrase());
        EXPECT_EQ(r.exit_code, 1) << r.errors;
        ASSERT_EQ(r.events.size(), 1u) << Event(r.events).dump();
        EXPECT_EQ(r.events[0]["type"], "error");
        EXPECT_EQ(r.events[0]["fatal"], true);
        const std::string message = r.events[0].value("message", "");
        EXPECT_EQ(message.substr(0, c.message.size()), c.message) << message;
        fs::remove_all(dir);
    }
}

// The tokenizer reads the whole file it is given: a pipe would keep start-up waiting for ever.
TEST_F(Translation, ATokenizerPathThatIsNoFileStopsStartUpAtOnce)
{
    const std::string fifo = temp.path().toStdString() + "/fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    for (const std::string &spm : { fifo, temp.path().toStdString() }) {
        SCOPED_TRACE(spm);
        Event configuration = config("m2m100");
        configuration["mt"]["spm"] = spm;
        const EngineRun r = run(configuration, one_phrase(), 30000);
        EXPECT_EQ(r.exit_code, 1) << r.errors;
        ASSERT_EQ(r.events.size(), 1u) << Event(r.events).dump();
        EXPECT_EQ(r.events[0]["message"], "translation tokenizer " + spm + ": not a regular file");
        EXPECT_EQ(r.events[0]["fatal"], true);
    }
}

TEST_F(Translation, ATranslationThatFailsIsReportedAndTheSessionGoesOn)
{
    // The library reads this setting only when it translates, and then throws.
    const std::string dir = copy_of("nllb");
    std::string settings = read_file(dir + "/config.json");
    const std::string from = "\"add_source_bos\": false";
    ASSERT_NE(settings.find(from), std::string::npos) << settings;
    settings.replace(settings.find(from), from.size(), "\"add_source_bos\": 1");
    std::ofstream(dir + "/config.json", std::ios::trunc) << settings;

    const EngineRun r = run(config("nllb", "de", "tiny", dir),
        one_phrase() + one_phrase() + encode_frame('T', R"({"text":"still here"})"));
    EXPECT_EQ(r.exit_code, 0) << r.errors;
    EXPECT_EQ(r.events.front()["type"], "ready");
    EXPECT_EQ(r.of_type("heard").size(), 2u) << Event(r.events).dump();
    const auto errors = r.of_type("error");
    ASSERT_EQ(errors.size(), 2u) << Event(r.events).dump();
    for (const auto &e : errors) {
        EXPECT_EQ(e["message"],
            "translation: [json.exception.type_error.302] type must be boolean, but is number");
        EXPECT_FALSE(e.contains("fatal"));
    }
    // The text frame after them still comes through.
    EXPECT_EQ(r.texts("translated"), std::vector<std::string> { "still here" });
}

// The engine's thread count governs translation: loading the library starts no thread pool of
// OpenBLAS's own (one thread per core, whatever the count).
TEST_F(Translation, TheLibraryStartsNoThreadPoolOfItsOwn)
{
    const auto threads_after_first_translation = [&](const Event &configuration) {
        QProcess process;
        start(process, configuration, one_phrase());
        // Wait for the phrase's last event: by then the translator has run.
        const std::string last = configuration["mt"].is_null() ? "heard" : "translated";
        std::string out;
        bool seen = false;
        while (!seen && process.waitForReadyRead(60000)) {
            out += process.readAllStandardOutput().toStdString();
            test::MemoryInput frames(out);
            while (auto frame = read_frame(frames.file()))
                seen = seen || (frame->kind == 'E' && Event::parse(frame->payload)["type"] == last);
        }
        EXPECT_TRUE(seen) << out;
        const fs::path proc = "/proc/" + std::to_string(process.processId());
        size_t count = 0;
        for (auto it = fs::directory_iterator(proc / "task"); it != fs::directory_iterator(); ++it)
            ++count;
        const std::string maps = read_file((proc / "maps").string());
        process.closeWriteChannel();
        EXPECT_TRUE(process.waitForFinished(30000));
        return std::make_pair(count, maps);
    };
    Event without = config("m2m100");
    without["mt"] = nullptr;
    const auto [plain, plain_maps] = threads_after_first_translation(without);
    const auto [translating, maps] = threads_after_first_translation(config("m2m100"));
    // The library and OpenBLAS are loaded only for a configuration that translates.
    EXPECT_EQ(plain_maps.find("libopenblas"), std::string::npos);
    EXPECT_NE(maps.find("libopenblas"), std::string::npos);
    // One thread: the translator's worker; a pool would add one per core but one.
    EXPECT_LE(translating, plain + 1)
        << "without translation " << plain << ", with it " << translating << ", cores "
        << std::thread::hardware_concurrency();
}

} // namespace
} // namespace velok::voice
