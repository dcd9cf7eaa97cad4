// The model list and the rules that pick the address and the key of the chat endpoint.
#include <gtest/gtest.h>

#include "agent/await_task.h"
#include "agent/llm_http.h"
#include "agent/llm_rules.h"
#include "fakes/chat_server.h"

namespace velok::agent {
namespace {

using test::ChatServer;

// All trailing slashes go before the path is added, so that no double slash appears in the
// address.
TEST(LlmRules, BaseUrlsThatDifferInTrailingSlashesGiveOneAddress)
{
    for (const char *base : { "http://h/v1", "http://h/v1/", "http://h/v1//" })
        EXPECT_EQ(chat_completions_url(base), "http://h/v1/chat/completions") << base;
    // The stream trims nothing else; the model list trims white space first.
    EXPECT_EQ(chat_completions_url(" http://h/v1/ "), " http://h/v1/ /chat/completions");
    for (const char *base : { "http://h/v1", " http://h/v1/ ", "\thttp://h/v1//\n" })
        EXPECT_EQ(models_url(base), "http://h/v1/models") << base;
}

// The choice goes in order: a typed key, then the studio's if the base is the studio's, then the
// stored key if the base is the saved one, and otherwise none.
TEST(LlmRules, TheStoredKeyGoesOnlyToTheSavedBase)
{
    struct Case
    {
        const char *what;
        const char *typed;
        const char *base;
        // Without a value, the base is not the studio's. An empty string is different: the base is
        // the studio's but has no key, and the search ends there instead of going on to the stored
        // key.
        std::optional<std::string> studio;
        const char *expected;
    };
    // The saved base is matched after trimming, so spaces around it and a final slash do not cost
    // the user the key. Another host gets an empty key, not the stored one.
    const std::vector<Case> cases = {
        { "a typed key always wins", "typed", "https://other.example/v1", "studio", "typed" },
        { "the studio's base takes the studio's key", "", "http://127.0.0.1:8888/v1", "studio",
            "studio" },
        { "an empty studio key stays empty", "", "http://127.0.0.1:8888/v1", "", "" },
        { "the saved base, written differently", "", " https://llm.example/v1/ ", std::nullopt,
            "stored" },
        { "an unsaved base gets no key", "", "https://evil.example/v1", std::nullopt, "" },
    };
    for (const Case &c : cases)
        EXPECT_EQ(
            models_key(c.typed, c.base, c.studio, "https://llm.example/v1", "stored"), c.expected)
            << c.what;
}

TEST(LlmRules, ModelIdsAreSortedByBytesWithoutRepeats)
{
    // Entries without a string `id` are passed over: the one with only a name, the number 7 and
    // the bare "c". An empty id is kept and comes first, and "B" (0x42) sorts before "a" (0x61).
    const json body = json::parse(
        R"({"data":[{"id":"b"},{"id":"a"},{"id":"b"},{"name":"x"},{"id":7},"c",{"id":""},{"id":"B"}]})");
    EXPECT_EQ(parse_model_ids(body), (std::vector<std::string> { "", "B", "a", "b" }));
    // A missing `data`, one that is not an array, and no JSON at all give an empty list instead of
    // an exception.
    EXPECT_TRUE(parse_model_ids(json::parse(R"({"object":"list"})")).empty());
    EXPECT_TRUE(parse_model_ids(json::parse(R"({"data":{"id":"a"}})")).empty());
    EXPECT_TRUE(parse_model_ids(nullptr).empty());
}

TEST(LlmRules, StatusFailuresNameTheUrlTheStatusAndTheServersMessage)
{
    // The server's message is added only when it stands in `error.message`.
    EXPECT_EQ(models_status_error(
                  "http://h/v1/models", 401, json::parse(R"({"error":{"message":"Invalid key"}})")),
        "http://h/v1/models: 401 Unauthorized Invalid key");
    EXPECT_EQ(models_status_error("http://h/v1/models", 404, nullptr),
        "http://h/v1/models: 404 Not Found");
    // 599 has no standard reason phrase, so a fixed text takes its place. An `error` that is a
    // bare string has no message to add.
    EXPECT_EQ(models_status_error("u", 599, json::parse(R"({"error":"flat"})")),
        "u: 599 <unknown status code>");
}

// Two layers of failure: the optional is empty when the coroutine did not finish, and the Result
// holds the error of the call itself. The default limit of 15 seconds is below the 20 of
// `await_task`, so the call's own timeout comes first.
std::optional<core::Result<std::vector<std::string>>> models(
    const std::string &url, const std::string &key, int limit_ms = 15000)
{
    return test::await_task(fetch_model_ids(url, key, std::chrono::milliseconds(limit_ms)));
}

TEST(ModelList, TheEndpointsIdsWithTheKey)
{
    ChatServer server;
    // The ids are given out of order so that the sorting shows in the result.
    server.set("/v1/models",
        ChatServer::json_reply(200, R"({"object":"list","data":[{"id":"m2"},{"id":"m1"}]})"));
    const auto ids = models(server.url("/v1/models").toStdString(), "sk-1");
    ASSERT_TRUE(ids && ids->ok()) << (ids ? ids->error() : "");
    EXPECT_EQ(**ids, (std::vector<std::string> { "m1", "m2" }));
    const ChatServer::Request &req = server.requests().front();
    EXPECT_EQ(req.method, "GET");
    EXPECT_EQ(req.headers.value("authorization"), "Bearer sk-1");

    // An empty key leaves the header out altogether instead of sending `Bearer` with nothing
    // behind it.
    ASSERT_TRUE(models(server.url("/v1/models").toStdString(), "")->ok());
    EXPECT_FALSE(server.requests().back().headers.contains("authorization"));
}

TEST(ModelList, RepliesThatAreNoListGiveAnEmptyOneAndErrorsTheirStatusLine)
{
    ChatServer server;
    // Status 200 with a body that is not JSON: the call counts as a success and the list is empty.
    server.set("/plain/models", ChatServer::json_reply(200, "<html>not json</html>"));
    server.set("/auth/models", ChatServer::json_reply(401, R"({"error":{"message":"bad key"}})"));
    // An error page in HTML; its text must not find its way into the message, which ends after the
    // reason phrase.
    ChatServer::Reply page = ChatServer::json_reply(404, "<html><h1>Not here</h1></html>");
    page.content_type = "text/html";
    server.set("/page/models", page);

    const auto empty = models(server.url("/plain/models").toStdString(), "");
    ASSERT_TRUE(empty && empty->ok());
    EXPECT_TRUE((*empty)->empty());
    const std::string auth = server.url("/auth/models").toStdString();
    const auto refused = models(auth, "");
    ASSERT_TRUE(refused && !refused->ok());
    EXPECT_EQ(refused->error(), auth + ": 401 Unauthorized bad key");
    const std::string missing = server.url("/page/models").toStdString();
    EXPECT_EQ(models(missing, "")->error(), missing + ": 404 Not Found");
}

TEST(ModelList, ASilentServerFailsWithinTheTimeLimit)
{
    ChatServer server;
    ChatServer::Reply held = ChatServer::json_reply(200, R"({"data":[]})");
    // The head is held back, so the client is left waiting for a status that does not come.
    held.hold_head = true;
    server.set("/v1/models", held);
    const std::string url = server.url("/v1/models").toStdString();
    // 400 ms keeps the test short and stays far below the limit of `await_task`, so the error
    // comes from the call and not from the waiting.
    const auto late = models(url, "", 400);
    ASSERT_TRUE(late && !late->ok());
    EXPECT_EQ(late->error(), url + ": operation timed out");
    // No request can be built from this address; the failure comes back in the Result, in the same
    // form as those of the network.
    const auto unusable = models("nonsense", "");
    ASSERT_TRUE(unusable && !unusable->ok());
    EXPECT_EQ(unusable->error(), "nonsense: builder error");
}

} // namespace
} // namespace velok::agent
