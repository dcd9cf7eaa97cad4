// The translation service client: the reply shapes it reads, the request it sends and the
// messages it fails with, against a loopback fake of the service.
#include <QCoreApplication>
#include <qcoro/qcorotask.h>

#include <cstdlib>
#include <gtest/gtest.h>

#include "fakes/http_fake.h"
#include "speech/task_wait.h"
#include "speech/translation_service.h"
#include "speech/voice_session.h"

namespace velok::speech {
namespace {

using test::HttpFake;

// Expected outcome of one reply body. When translated is set, detected_or_error holds the detected
// language and nullptr means none was found. When translated is nullptr, it holds the exact error
// text, so a failure row has to give one.
struct ReplyCase
{
    const char *body;
    const char *translated; // nullptr: a failure
    const char *detected_or_error;
};

TEST(TranslationReply, ReadsEveryShapeAndNamesTheServicesMessage)
{
    // A body that isn't JSON counts as the translation itself, trimmed, unless it looks like HTML;
    // "{} extra" is therefore plain text. In an array the strings and nested texts are joined with
    // newlines and the number 5 is passed over. A null field lets a later one answer
    // ("translation":null gives way to "text":"T"), but an empty string does not:
    // "translated_text":"" fails although translatedText holds "Hi". An error of null is no
    // message, and one that is an object is shown as its JSON.
    const ReplyCase cases[] = {
        { "  Hallo \n", "Hallo", nullptr },
        { "{not json", "{not json", nullptr },
        { "\"Hallo\"", "Hallo", nullptr },
        { R"({"translatedText":"Hi"})", "Hi", nullptr },
        { R"({"data":{"translation":"Hi","detected":"EN"}})", "Hi", "EN" },
        { R"({"result":[{"text":"a"},{"text":"b"}]})", "a\nb", nullptr },
        { R"({"translated_text":"Hi","detected_language":{"language":"de","confidence":0.9}})",
            "Hi", "de" },
        { R"({"translation":null,"text":"T"})", "T", nullptr },
        { R"(["s",5,{"output":"o"}])", "s\no", nullptr },
        { R"({"translated":"x","detected":{"language":{"code":"fr"}}})", "x", "fr" },
        { R"({"translated":"x","detected":{"other":1},"source_lang":"DE"})", "x", "DE" },
        { R"({"data":{"translated":"x","detected_lang":"it"}})", "x", "it" },
        { R"({"translated":"x","detected":""})", "x", nullptr },
        // Failures.
        { "", nullptr, "Непонятный ответ сервиса перевода" },
        { " \n ", nullptr, "Непонятный ответ сервиса перевода" },
        { "  <html><body>busy</body></html>", nullptr, "Непонятный ответ сервиса перевода" },
        { R"({"translated_text":"","translatedText":"Hi"})", nullptr,
            "Сервис перевода не вернул текст" },
        { R"({"error":null,"message":"m"})", nullptr, "Сервис перевода не вернул текст" },
        { R"({"error":{"code":7}})", nullptr, R"(Сервис перевода: {"code":7})" },
        { R"({"detail":"quota"})", nullptr, "Сервис перевода: quota" },
        { R"({"message":5})", nullptr, "Сервис перевода: 5" },
        { R"({"other":"x"})", nullptr, "Сервис перевода не вернул текст" },
        { "[1,2]", nullptr, "Сервис перевода не вернул текст" },
        { "{} extra", "{} extra", nullptr },
    };
    for (const ReplyCase &c : cases) {
        SCOPED_TRACE(c.body);
        const auto reply = parse_translation_reply(c.body);
        if (!c.translated) {
            ASSERT_FALSE(reply);
            EXPECT_EQ(reply.error(), c.detected_or_error);
            continue;
        }
        ASSERT_TRUE(reply) << reply.error();
        EXPECT_EQ(reply->translated, c.translated);
        EXPECT_EQ(reply->detected.value_or("<none>"),
            c.detected_or_error ? c.detected_or_error : "<none>");
    }
}

// Whole strings are compared, so the order of the keys and the explicit null for the source are
// part of what is checked.
TEST(TranslationRequest, SendsNullForNoSourceAndTheTextUntrimmed)
{
    EXPECT_EQ(translation_request_body(" a b ", std::nullopt, "ru"),
        R"({"source_lang":null,"target_lang":"ru","text":" a b "})");
    // "auto" is turned into null before sending, while an empty target goes out as it is, with no
    // default put in.
    EXPECT_EQ(translation_request_body("x", std::string("auto"), ""),
        R"({"source_lang":null,"target_lang":"","text":"x"})");
    // An empty source means the same as no source.
    EXPECT_EQ(translation_request_body("x", std::string(""), "de"),
        R"({"source_lang":null,"target_lang":"de","text":"x"})");
    // Only the lower-case "auto" asks for detection; any other spelling is sent on as a language
    // code.
    EXPECT_EQ(translation_request_body("x", std::string("AUTO"), "de"),
        R"({"source_lang":"AUTO","target_lang":"de","text":"x"})");
}

// Directs the client to a loopback fake by environment variables, which are read when an address
// is asked for and not kept from an earlier call. Each test gets its own fake, so request counts
// start from zero.
class TranslationServiceTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Being set is enough, whatever the value: the tests here reach the fake with an empty
        // string.
        setenv("ZARN_E2E", "", 1);
        setenv("ZARN_E2E_MIRELO_BASE", fake.base().constData(), 1);
    }
    void TearDown() override
    {
        unsetenv("ZARN_E2E");
        unsetenv("ZARN_E2E_MIRELO_BASE");
    }
    // The handler keeps its own copy of the reply, so the argument may be a temporary. A later
    // call has to take the place of the earlier one, which the tests that go through several
    // replies depend on.
    void answer(HttpFake::Reply reply)
    {
        fake.on(k_path, [reply](const HttpFake::Request &) { return reply; });
    }
    // Waits for the coroutine to end and returns its result. The target is "ru" throughout; tests
    // vary the text, the source and, for the time limit, the client.
    core::Result<json> translate(std::string text, std::optional<std::string> source,
        ServiceClient client = { "Velok Test", std::chrono::milliseconds(5000) })
    {
        return wait_for_task(translate_via_service(client, std::move(text), source, "ru"));
    }

    // The path put after the self-test base. The fake's handlers and request counts are keyed by
    // it, so it has to match what translation_service_url() builds.
    static constexpr char k_path[] = "/__translate/api/translate";
    HttpFake fake;
};

TEST_F(TranslationServiceTest, UrlTakesTheSelfTestBaseOnlyWithBothVariables)
{
    EXPECT_EQ(translation_service_url(), fake.base().toStdString() + k_path);
    // With either variable missing the base is ignored and the public address is used, so one left
    // behind by accident does not redirect the client.
    unsetenv("ZARN_E2E");
    EXPECT_EQ(translation_service_url(), "https://translate.velok.app/api/translate");
    setenv("ZARN_E2E", "1", 1);
    unsetenv("ZARN_E2E_MIRELO_BASE");
    EXPECT_EQ(translation_service_url(), "https://translate.velok.app/api/translate");
    setenv("ZARN_E2E_MIRELO_BASE", "http://h/", 1);
    EXPECT_EQ(translation_service_url(), "http://h//__translate/api/translate");
}

TEST_F(TranslationServiceTest, PostsOneJsonRequestAndResolvesTheResult)
{
    answer({ 200, { { "Content-Type", "application/json" } },
        R"({"translatedText":"Привет","detectedLanguage":"EN"})" });
    const auto result = translate(" hello ", std::string("auto"));
    ASSERT_TRUE(result) << result.error();
    // The result tells the caller's source from the detected one: "auto" comes back as null, and
    // "EN" keeps the case the service gave it.
    EXPECT_EQ(
        result->dump(), R"({"translated":"Привет","detected":"EN","source":null,"target":"ru"})");
    // An assertion and not an expectation, because first() below needs at least one recorded
    // request.
    ASSERT_EQ(fake.count(k_path), 1);
    const auto sent = fake.requests(k_path).first();
    EXPECT_EQ(sent.method, "POST");
    EXPECT_EQ(sent.header("accept"), "application/json");
    EXPECT_EQ(sent.header("content-type"), "application/json");
    EXPECT_EQ(sent.header("user-agent"), "Velok Test");
    // The request carries neither credentials nor cookies to the service.
    EXPECT_FALSE(sent.has_header("authorization"));
    EXPECT_FALSE(sent.has_header("cookie"));
    EXPECT_EQ(sent.body, R"({"source_lang":null,"target_lang":"ru","text":" hello "})");

    // A source that was named is returned unchanged, even though the fake still reports "EN" as
    // detected.
    const auto from_german = translate("Hallo", std::string("de"));
    ASSERT_TRUE(from_german) << from_german.error();
    EXPECT_EQ((*from_german)["source"], "de");
}

TEST_F(TranslationServiceTest, FailsWithTheServicesTextsAndTheStatus)
{
    struct Case
    {
        HttpFake::Reply reply;
        const char *message;
    };
    // A status other than 200 is added in brackets to a message the body already gives, as in
    // "busy (503)". A body that would pass as a translation, such as the JSON with "x" under 404
    // or the plain words under 500, is not accepted; the message then names the status alone.
    const Case cases[] = {
        { { 200, {}, "<html>down</html>" }, "Непонятный ответ сервиса перевода" },
        { { 502, {}, "<html>down</html>" }, "Непонятный ответ сервиса перевода (502)" },
        { { 503, {}, R"({"detail":"busy"})" }, "Сервис перевода: busy (503)" },
        { { 404, {}, R"({"translated_text":"x"})" }, "Сервис перевода ответил 404" },
        { { 500, {}, "plain words" }, "Сервис перевода ответил 500" },
        { { 200, {}, R"({"error":null})" }, "Сервис перевода не вернул текст" },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.message);
        answer(c.reply);
        const auto result = translate("text", std::nullopt);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), c.message);
    }
}

TEST_F(TranslationServiceTest, NoTextSendsNothingAndNoAnswerSaysTheServiceIsUnreachable)
{
    answer({ 200, {}, "x" });
    // Text of nothing but whitespace is turned down before any request goes out, which the count
    // of 0 below confirms even though a good reply is waiting.
    const auto blank = translate(" \n\t ", std::nullopt);
    ASSERT_FALSE(blank);
    EXPECT_EQ(blank.error(), "Нет текста для перевода");
    EXPECT_EQ(fake.count(k_path), 0);

    // A service that never answers is cut off by the time limit.
    HttpFake::Reply silent;
    silent.never = true;
    answer(silent);
    // The limit of 300 ms replaces the helper's 5 seconds, so the test ends soon after the client
    // gives up.
    const auto stalled = translate("x", std::nullopt, { {}, std::chrono::milliseconds(300) });
    ASSERT_FALSE(stalled);
    // rfind with position 0 tests for a prefix. What follows comes from the network layer and may
    // differ between systems, so only the beginning is fixed.
    EXPECT_EQ(stalled.error().rfind("Сервис перевода недоступен: ", 0), 0) << stalled.error();

    // A body that breaks off after the head fails with the client's text alone.
    answer({ 200, {}, "abc", 0, false, false, 100 });
    const auto cut = translate("x", std::nullopt);
    ASSERT_FALSE(cut);
    // Neither the "unreachable" prefix nor any other message about the service may be put in front
    // here, yet the caller still has to get some text.
    EXPECT_EQ(cut.error().find("Сервис перевода"), std::string::npos) << cut.error();
    EXPECT_FALSE(cut.error().empty());

    // Nothing is expected to listen on port 1, so the connection is refused at once instead of
    // running into the time limit.
    setenv("ZARN_E2E_MIRELO_BASE", "http://127.0.0.1:1", 1);
    const auto refused = translate("x", std::nullopt);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().rfind("Сервис перевода недоступен: ", 0), 0) << refused.error();
}

TEST_F(TranslationServiceTest, TheSessionsProbeAsksTheServicesOriginAndAnyAnswerWill)
{
    // The service's address has a path; the probe asks its origin, and a 404 is an answer.
    fake.on("/", [](const HttpFake::Request &) {
        HttpFake::Reply missing;
        missing.status = 404;
        return missing;
    });
    EXPECT_TRUE(
        wait_for_task(translation_service_online({ "Velok Test", std::chrono::seconds(5) })));
    const auto asked = fake.requests("/");
    ASSERT_EQ(asked.size(), 1);
    EXPECT_EQ(asked.first().method, "HEAD");
    EXPECT_EQ(asked.first().header("user-agent"), "Velok Test");
    // The probe must not touch the translation path, so checking for the service never costs a
    // translation.
    EXPECT_EQ(fake.count(k_path), 0);

    setenv("ZARN_E2E_MIRELO_BASE", "http://127.0.0.1:1", 1);
    // A probe that cannot connect gives plain false; there is no error text for the caller to
    // handle.
    EXPECT_FALSE(wait_for_task(translation_service_online({})));
}

TEST_F(TranslationServiceTest, BatchSendsNoSourceAndGivesTheTextAlone)
{
    // In this raw string \n is a backslash and a letter, which the JSON parser turns into the real
    // line break expected in the result below.
    answer({ 200, {}, R"({"translation":"один\nдва"})" });
    const auto text = wait_for_task(translate_batch_via_service({}, "one\ntwo", "ru"));
    ASSERT_TRUE(text) << text.error();
    EXPECT_EQ(*text, "один\nдва");
    // The line break between the two lines of the batch is escaped in the body, so both travel as
    // one text in one request.
    EXPECT_EQ(fake.requests(k_path).first().body,
        R"({"source_lang":null,"target_lang":"ru","text":"one\ntwo"})");
}

} // namespace
} // namespace velok::speech
