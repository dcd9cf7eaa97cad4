// The session's cloud translator against a loopback translation service and a clock of the
// test's own: the 'T' frames it sends back, their order, and how often it reports failures.
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <gtest/gtest.h>
#include <mutex>
#include <thread>

#include "fakes/translation_fake.h"
#include "speech/cloud_translator.h"
#include "support/log_watch.h"

namespace velok::speech {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Runs one translator for each fixture test: a phrase goes in through `input`, the loopback
// service answers with the text in angle brackets, and the translation comes back as a 'T' frame
// on `queue`, while reported failures land in `errors`. `clock` moves when the service handles a
// request or a test calls advance(), so phrase times and the spacing of reports come out exact.
// Phrases are handled in turn, so the frame of a later phrase tells a test that an earlier one is
// done with. TearDown waits for the translator's end, since its callbacks use the fixture.
struct CloudTranslatorTest : ::testing::Test
{
    const velok::test::LogWatch log;
    // Raised by the service's handler and by advance() and read through the translator's `now`,
    // hence atomic.
    std::atomic<Clock::rep> clock { 0 };
    test::TranslationFake service { [this](const std::string &body) {
        const json asked = json::parse(body);
        const std::string text = asked["text"];
        // The service takes 300 ms of the test's clock.
        clock += std::chrono::duration_cast<Clock::duration>(300ms).count();
        // rfind from position 0 is a prefix test: "fail first" gets the 503, "first" is
        // translated.
        if (text.rfind("fail", 0) == 0)
            return test::TranslationFake::Answer { 503, R"({"detail":"busy"})" };
        return test::TranslationFake::Answer { 200,
            json { { "translated", "<" + text + ">" } }.dump() };
    } };
    std::shared_ptr<VoiceFrameQueue> queue = std::make_shared<VoiceFrameQueue>();
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<json> errors;
    std::function<void(const json &)> input;

    void SetUp() override
    {
        setenv("ZARN_E2E", "", 1);
        setenv("ZARN_E2E_MIRELO_BASE", service.base().c_str(), 1);
        CloudTranslator translator;
        translator.client = { "Velok Test", 5s };
        translator.target = "ru";
        translator.queue = queue;
        translator.tab = 3;
        translator.report = [this](std::string_view event, const json &payload) {
            std::lock_guard g(mutex);
            EXPECT_EQ(event, "voice:event");
            errors.push_back(payload);
            changed.notify_all();
        };
        translator.now = [this] { return Clock::time_point(Clock::duration(clock.load())); };
        input = spawn_cloud_translator(std::move(translator));
    }
    void TearDown() override
    {
        // Its translator is gone before the next test's starts.
        input = nullptr;
        EXPECT_TRUE(translator_ended());
        unsetenv("ZARN_E2E");
        unsetenv("ZARN_E2E_MIRELO_BASE");
    }

    // The next 'T' frame's payload.
    json next_frame()
    {
        auto frame = take_voice_frame(*queue);
        EXPECT_TRUE(frame);
        // EXPECT_TRUE does not end the function, so a missing frame must not be read below; the
        // null returned makes the caller's comparison fail instead.
        if (!frame)
            return nullptr;
        EXPECT_EQ((*frame)[0], 'T');
        // The JSON starts at the sixth byte, after the 'T' and four more.
        return json::parse(std::string(frame->begin() + 5, frame->end()));
    }
    void advance(std::chrono::milliseconds by)
    {
        clock += std::chrono::duration_cast<Clock::duration>(by).count();
    }
    bool translator_ended()
    {
        return log.wait_for(QStringLiteral("the translator of tab 3 ended"));
    }
    std::size_t error_count()
    {
        std::lock_guard g(mutex);
        return errors.size();
    }
};

TEST_F(CloudTranslatorTest, PhrasesGoBackInOrderWithTheirTimesAndSpeakers)
{
    input(json::parse(R"({"type":"heard","text":"eins","lang":"de","ms":1200,"at":7,
        "speaker":2,"gender":"male","rank":1,"translate":true})"));
    input(json::parse(R"({"type":"heard","text":"two","lang":"","ms":12.5})"));
    input(json::parse(R"({"type":"heard","text":"three"})"));
    const json first = next_frame();
    // The phrase's 1200 ms plus the 300 ms the service took give 1500.
    EXPECT_EQ(first.dump(),
        R"({"at":7,"gender":"male","lang":"de","ms":1500,"rank":1,"speaker":2,"text":"<eins>"})");
    // 12.5 is not a whole number, so just the service's 300 ms remain; the empty language stays in
    // the frame but is sent to the service as null.
    EXPECT_EQ(next_frame().dump(),
        R"({"at":null,"gender":null,"lang":"","ms":300,"rank":null,"speaker":null,"text":"<two>"})");
    EXPECT_EQ(next_frame()["text"], "<three>");
    const auto asked = service.bodies();
    ASSERT_EQ(asked.size(), 3u);
    EXPECT_EQ(asked[0], R"({"source_lang":"de","target_lang":"ru","text":"eins"})");
    EXPECT_EQ(asked[1], R"({"source_lang":null,"target_lang":"ru","text":"two"})");
    EXPECT_EQ(asked[2], R"({"source_lang":null,"target_lang":"ru","text":"three"})");
    EXPECT_EQ(service.most_at_once(), 1);
    EXPECT_EQ(error_count(), 0u);
}

TEST_F(CloudTranslatorTest, FailuresAreReportedAtMostOnceIn20SecondsAndNeverFatal)
{
    // Each failure is followed by a phrase that succeeds, so its frame says the failure has been
    // handled.
    auto fail_then_mark = [&](const std::string &name) {
        input(json { { "text", "fail " + name } });
        input(json { { "text", name } });
        EXPECT_EQ(next_frame()["text"], "<" + name + ">");
    };
    fail_then_mark("first");
    ASSERT_EQ(error_count(), 1u);
    {
        std::lock_guard g(mutex);
        EXPECT_EQ(errors[0].dump(),
            R"x({"tab":3,"event":{"type":"error","message":"Сервис перевода: busy (503)"}})x");
    }
    advance(5s);
    // The clock stands about 5.6 s past the first report, so this failure stays quiet.
    fail_then_mark("second");
    EXPECT_EQ(error_count(), 1u);
    advance(15s);
    // Now about 21.2 s past the first report but 15.6 s past the second failure: a report here
    // shows that a withheld failure does not restart the 20 seconds.
    fail_then_mark("third");
    EXPECT_EQ(error_count(), 2u);

    // A phrase without text fails at once in the client and is reported like any other.
    advance(21s);
    input(json { { "text", "  " } });
    input(json { { "text", "after" } });
    EXPECT_EQ(next_frame()["text"], "<after>");
    ASSERT_EQ(error_count(), 3u);
    // Taken after error_count(), which locks the same mutex and could not be called while it is
    // held.
    std::lock_guard g(mutex);
    EXPECT_EQ(errors[2]["event"]["message"], "Нет текста для перевода");
}

TEST_F(CloudTranslatorTest, DroppingTheInputEndsTheTranslatorAfterWhatIsQueued)
{
    input(json { { "text", "last" } });
    input = nullptr;
    EXPECT_EQ(next_frame()["text"], "<last>");
    // The translator is gone and nothing more came.
    ASSERT_TRUE(translator_ended());
    // Once the queue is closed, taking from an empty one returns nothing instead of waiting for a
    // frame.
    close_voice_queue(*queue);
    EXPECT_FALSE(take_voice_frame(*queue));
}

TEST(CloudTranslationPayload, AddsOnlyAWholeNonNegativePhraseTime)
{
    // 40 + 2 = 42; below, a negative time and one given as text count as nothing, which leaves the
    // 2.
    EXPECT_EQ(json::parse(cloud_translation_payload(json { { "ms", 40 } }, "x", 2))["ms"], 42);
    EXPECT_EQ(json::parse(cloud_translation_payload(json { { "ms", -5 } }, "x", 2))["ms"], 2);
    EXPECT_EQ(json::parse(cloud_translation_payload(json { { "ms", "9" } }, "x", 2))["ms"], 2);
    EXPECT_EQ(json::parse(cloud_translation_payload(json::array(), "x", 2))["speaker"], nullptr);
}

} // namespace
} // namespace velok::speech
