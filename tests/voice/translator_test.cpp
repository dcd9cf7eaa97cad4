/*
 * Tests local translation: splitting text into sentences, naming languages for each model family,
 * loading a translator and running text through it. The model is replaced by an echo that returns
 * its input with extra tokens, while tokenising uses a model file from the fixtures. A text that
 * comes back unchanged therefore shows that it was split, tokenised, stripped of control tokens
 * and joined again correctly. The echo also records each call, so the tests can see what the model
 * was given.
 */
#include <fstream>
#include <gtest/gtest.h>

#include "fakes.h"
#include "support/temp_folder.h"
#include "voice/translator.h"

namespace velok::voice {
namespace {

const std::string kTokenizer = std::string(VELOK_VOICE_FIXTURES) + "/tiny.model";

TEST(SplitSentences, TableOfTexts)
{
    using List = std::vector<std::string>;
    // A mark ends a sentence when white space follows, so "3.14" stays whole, while the wide "！"
    // and "？" need none. A run such as "?!" stays together, and a mark with nothing before it goes
    // with the next sentence.
    const std::vector<std::pair<std::string, List>> cases = {
        { "Hello world. How are you?", { "Hello world.", "How are you?" } },
        { "Version 3.14 is out", { "Version 3.14 is out" } },
        { "Привет！Как дела？", { "Привет！", "Как дела？" } },
        { "A. Test.", { "A.", "Test." } },
        { ". Test.", { ". Test." } },
        { "Wait... what?! Yes", { "Wait...", "what?!", "Yes" } },
        { "Так… ну", { "Так…", "ну" } },
        { "", {} },
        { "  \t ", {} },
    };
    for (const auto &[text, sentences] : cases)
        EXPECT_EQ(split_sentences(text), sentences) << text;
}

TEST(LanguageToken, EachFamilySignalsLanguagesItsOwnWay)
{
    EXPECT_EQ(*language_token(MtKind::M2m100, "ru"), "__ru__");
    EXPECT_EQ(*language_token(MtKind::M2m100, "auto"), "__auto__");
    EXPECT_EQ(*language_token(MtKind::Madlad, "de"), "<2de>");
    EXPECT_EQ(*language_token(MtKind::Nllb, "ru"), "rus_Cyrl");
    EXPECT_EQ(*language_token(MtKind::Nllb, "ca"), "cat_Latn");
    // NLLB codes come from a fixed list matched by exact case, so "EN" is refused, and so is
    // "auto", which M2m100 lets through.
    for (const char *code : { "auto", "EN", "xx" }) {
        auto token = language_token(MtKind::Nllb, code);
        ASSERT_FALSE(token);
        EXPECT_EQ(token.error(), std::string("language ") + code + " is not supported by NLLB");
    }
    EXPECT_EQ(mt_kind("nllb"), MtKind::Nllb);
    // A name that is not matched exactly falls back to M2m100 and is no error.
    EXPECT_EQ(mt_kind("NLLB"), MtKind::M2m100);
    EXPECT_EQ(mt_kind("madlad"), MtKind::Madlad);
    EXPECT_EQ(mt_kind("m2m100"), MtKind::M2m100);
}

// Answers each sentence with the target token, its own pieces and the end token, as a model
// that copies would; records what it was asked.
class EchoTranslator : public SequenceTranslator
{
public:
    struct Call
    {
        std::vector<std::string> source;
        std::vector<std::string> prefix;
        size_t beam;
        float penalty;
    };
    // Not owned: the record must outlive the translator, and it lets a test read the calls after
    // the translator has been moved into the loaded one.
    std::vector<Call> *calls;
    std::string fail_on;

    explicit EchoTranslator(std::vector<Call> *record)
        : calls(record)
    { }

    core::Result<std::vector<std::vector<std::string>>> translate(
        const std::vector<std::string> &source, const std::vector<std::string> &prefix, size_t beam,
        float penalty) override
    {
        // Recorded before the failure check, so a call that fails is counted too.
        calls->push_back({ source, prefix, beam, penalty });
        for (const auto &piece : source) {
            if (!fail_on.empty() && piece.find(fail_on) != std::string::npos)
                return core::fail("model failure");
        }
        std::vector<std::string> out = prefix;
        // Drops the first source piece, the language token, so the source must never be empty.
        // With source "__en__ a b </s>" and prefix "__de__" the answer is "__de__ a __de__ b
        // </s>", and the caller has to remove both target tokens and the end token.
        out.insert(out.end(), source.begin() + 1, source.end());
        if (!prefix.empty())
            out.insert(out.begin() + 2, prefix.front()); // a stray target token in the middle
        return std::vector<std::vector<std::string>> { out };
    }
};

struct TranslatorFixture : ::testing::Test
{
    velok::test::TempFolder folder;
    test::FakeBackends backends;
    std::vector<EchoTranslator::Call> calls;
    // Copied into a translator when it is made, so it must be set before load_translator is
    // called.
    std::string fail_on;

    MtConfig config(const std::string &kind)
    {
        const std::string dir = folder.path().toStdString() + "/model";
        // Does nothing when the folder is already there, so a test can call config() repeatedly.
        std::filesystem::create_directories(dir);
        // The temporary stream closes at the end of the statement, so the file is complete before
        // anything looks at it.
        std::ofstream(dir + "/model.bin") << "weights";
        backends.translator_factory = [this] {
            auto t = std::make_unique<EchoTranslator>(&calls);
            t->fail_on = fail_on;
            return std::unique_ptr<SequenceTranslator>(std::move(t));
        };
        MtConfig mt;
        mt.kind = kind;
        mt.dir = dir;
        mt.spm = kTokenizer;
        return mt;
    }
};

TEST_F(TranslatorFixture, SentencesAreTranslatedOneByOneAndJoined)
{
    auto translator = load_translator(config("m2m100"), 3, backends);
    ASSERT_TRUE(translator) << translator.error();
    auto result = translate_local(**translator, "Hello world. How are you?", "en", "de");
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(*result, "Hello world. How are you?");
    // One call for each sentence, not one for the whole text.
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].source.front(), "__en__");
    EXPECT_EQ(calls[0].source.back(), "</s>");
    EXPECT_EQ(calls[0].prefix, std::vector<std::string> { "__de__" });
    // The config leaves beam and penalty alone, so these are the default values reaching the
    // model.
    EXPECT_EQ(calls[0].beam, 2u);
    EXPECT_FLOAT_EQ(calls[0].penalty, 1.1f);
    EXPECT_EQ(backends.calls, std::vector<std::string> { "translator:3" });
}

TEST_F(TranslatorFixture, MadladPutsTheTargetFirstAndHasNoPrefix)
{
    auto translator = load_translator(config("madlad"), 1, backends);
    ASSERT_TRUE(translator) << translator.error();
    auto result = translate_local(**translator, "Привет, мир.", "ru", "de");
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(*result, "Привет, мир.");
    ASSERT_EQ(calls.size(), 1u);
    // Only the target language is signalled: its token takes the first place in the source, where
    // M2m100 has the source language.
    EXPECT_EQ(calls[0].source.front(), "<2de>");
    EXPECT_TRUE(calls[0].prefix.empty());
}

TEST_F(TranslatorFixture, NllbRefusesAnUnknownSourceBeforeLookingAtTheTarget)
{
    auto translator = load_translator(config("nllb"), 1, backends);
    ASSERT_TRUE(translator) << translator.error();
    // Neither language is supported, so the error shows which of the two is looked up first.
    auto result = translate_local(**translator, "Hello.", "auto", "xx");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "language auto is not supported by NLLB");
    EXPECT_TRUE(calls.empty());
}

TEST_F(TranslatorFixture, EmptyTextAndFailuresMidway)
{
    auto translator = load_translator(config("m2m100"), 1, backends);
    ASSERT_TRUE(translator) << translator.error();
    EXPECT_EQ(*translate_local(**translator, "  ", "en", "de"), "");
    // White space alone gives no sentences: the result is an empty success and the model is not
    // asked.
    EXPECT_TRUE(calls.empty());

    fail_on = "?"; // a piece of the second sentence only
    auto failing = load_translator(config("m2m100"), 1, backends);
    // The first sentence succeeds, but the call returns only the error and no partial text.
    auto result = translate_local(**failing, "Hello world. How are you?", "en", "de");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "model failure");
}

TEST_F(TranslatorFixture, BeamAndPenaltyAreKeptInRange)
{
    // Rows are beam and penalty as configured, then as used: the beam is kept within 1 to 8 and
    // the penalty within 1.0 to 2.0, while values inside pass unchanged.
    const std::vector<std::tuple<uint64_t, float, size_t, float>> cases
        = { { 0, 0.5f, 1, 1.0f }, { 12, 3.0f, 8, 2.0f }, { 4, 1.3f, 4, 1.3f } };
    for (const auto &[beam, penalty, used_beam, used_penalty] : cases) {
        MtConfig mt = config("m2m100");
        mt.beam = beam;
        mt.repetition_penalty = penalty;
        auto translator = load_translator(mt, 1, backends);
        ASSERT_TRUE(translator) << translator.error();
        EXPECT_EQ((*translator)->beam, used_beam);
        EXPECT_EQ((*translator)->repetition_penalty, used_penalty);
    }
}

TEST_F(TranslatorFixture, LoadFailuresNameWhatIsWrong)
{
    MtConfig mt = config("m2m100");
    mt.dir = folder.path().toStdString() + "/absent";
    auto missing = load_translator(mt, 1, backends);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "translation model is missing: " + mt.dir);

    mt = config("m2m100");
    backends.failures["translator"] = "cannot read model.bin";
    auto unusable = load_translator(mt, 1, backends);
    ASSERT_FALSE(unusable);
    EXPECT_EQ(unusable.error(), "translation model: cannot read model.bin");
    // Otherwise the failure would stay set for the tokenizer cases below.
    backends.failures.clear();

    // A tokenizer path that names no regular file is refused before the tokenizer reads it; one
    // the tokenizer cannot read is reported in its words.
    for (const std::string &spm :
        { folder.path().toStdString() + "/none.model", folder.path().toStdString(),
            std::string("/dev/zero"), kTokenizer + std::string("\0.bak", 5) }) {
        // The paths are an absent file, a folder, a device that can be read without end, and the
        // real tokenizer's path followed by a zero byte. Cut at that byte, the last would name a
        // file that exists, so the whole string has to be judged.
        mt.spm = spm;
        auto missing_tokenizer = load_translator(mt, 1, backends);
        ASSERT_FALSE(missing_tokenizer) << spm;
        EXPECT_EQ(
            missing_tokenizer.error(), "translation tokenizer " + spm + ": not a regular file");
    }
    mt.spm = folder.write("broken.model", "not a tokenizer model").toStdString();
    auto tokenizer = load_translator(mt, 1, backends);
    ASSERT_FALSE(tokenizer);
    // Only the beginning is compared, since the rest is the tokenizer library's own wording.
    EXPECT_EQ(tokenizer.error().rfind("translation tokenizer " + mt.spm + ": ", 0), 0u)
        << tokenizer.error();
}

} // namespace
} // namespace velok::voice
