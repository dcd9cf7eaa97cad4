// The chat endpoint's stream, against a loopback endpoint that times every piece it writes.
#include <QTcpServer>
#include <QTimer>

#include <gtest/gtest.h>

#include "agent/await_task.h"
#include "agent/llm_http.h"
#include "fakes/chat_server.h"

namespace velok::agent {
namespace {

using test::ChatServer;
using test::wait_until;
using Outcome = core::Result<LlmStreamResult>;

// What reached the front-end's side: the chunks, when each arrived, and whether the end came.
struct Received
{
    // One entry is added here and one to arrived_ns for a single delivery, so the same index in
    // both lists means the same chunk.
    std::vector<std::string> chunks;
    std::vector<qint64> arrived_ns;
    int ends = 0;
    // Turns false when a chunk comes after an end was counted. It also stays true when no end
    // came, so the test reads it together with ends.
    bool end_after_chunks = true;
    // What the sink answers to a chunk. It is success unless a test puts a failure here to play a
    // front-end that is gone.
    core::Result<void> deliver = {};
};

// The sink holds a reference to r and the bare clock pointer, so both must outlive the stream.
// Times come from the server's own clock, which makes them comparable with its piece_times().
ChunkSink sink_into(Received &r, const ChatServer *clock)
{
    return { [&r, clock](const std::string &chunk) {
                if (r.ends)
                    r.end_after_chunks = false;
                // The chunk is recorded before the answer is given, so a refused chunk still
                // counts as received.
                r.chunks.push_back(chunk);
                r.arrived_ns.push_back(clock->now_ns());
                return r.deliver;
            },
        [&r] {
            ++r.ends;
            return core::Result<void>();
        } };
}

// Runs one request to its end. The outer optional is empty when the wait gave no result, while the
// Result inside tells whether the request itself succeeded. The default abort handle is made anew
// for each call, so one test's abort cannot reach another request.
std::optional<Outcome> stream(ChatServer &server, Received &r, std::string key = "sk-test",
    std::shared_ptr<AbortHandle> abort = std::make_shared<AbortHandle>(),
    std::optional<std::string> url = std::nullopt)
{
    // A missing address means the server's usual path. An empty string is not the same thing: it
    // is passed on as it is, and the test of bad addresses depends on that.
    if (!url)
        url = server.url("/v1/chat/completions").toStdString();
    return test::await_task(
        stream_chat(*url, key, R"({"model":"m","stream":true})", abort, sink_into(r, &server)));
}

std::string joined(const std::vector<std::string> &chunks)
{
    std::string all;
    for (const auto &c : chunks)
        all += c;
    return all;
}

TEST(ChatStream, ChunksReachTheSinkAsTheyAreWrittenAndTheEndComesLast)
{
    ChatServer server;
    server.set("/v1/chat/completions",
        ChatServer::events({ R"({"choices":[{"delta":{"content":"При"}}]})",
                               R"({"choices":[{"delta":{"content":"вет"}}]})", "[DONE]" },
            150));
    Received r;
    const auto outcome = stream(server, r);
    ASSERT_TRUE(outcome && outcome->ok()) << (outcome ? outcome->error() : "no result");
    // With status 200 the body stays empty, because the text went to the sink and is not gathered
    // a second time.
    EXPECT_EQ(
        (*outcome)->to_json(), json({ { "status", 200 }, { "body", "" }, { "aborted", false } }));
    // The sink gets the event stream as raw text, with the "data: " prefixes and the blank lines
    // still in it.
    EXPECT_EQ(joined(r.chunks),
        "data: {\"choices\":[{\"delta\":{\"content\":\"При\"}}]}\n\n"
        "data: {\"choices\":[{\"delta\":{\"content\":\"вет\"}}]}\n\ndata: [DONE]\n\n");
    EXPECT_EQ(r.ends, 1);
    EXPECT_TRUE(r.end_after_chunks);
    // Nothing is held back: each piece is out before the server writes the next one.
    const QList<qint64> &sent = server.piece_times();
    // Both sizes must be known before the loop below, which indexes the two lists side by side.
    ASSERT_EQ(sent.size(), 3);
    ASSERT_EQ(r.chunks.size(), 3u);
    // Three pieces give two comparisons: chunk 0 must arrive before piece 1 is sent, and chunk 1
    // before piece 2. The last piece has no successor to be measured against.
    for (int i = 0; i + 1 < sent.size(); ++i)
        EXPECT_LT(r.arrived_ns[size_t(i)], sent[i + 1]) << "chunk " << i << " waited for the next";

    ASSERT_EQ(server.requests().size(), 1);
    const ChatServer::Request &req = server.requests().front();
    EXPECT_EQ(req.method, "POST");
    EXPECT_EQ(req.body, R"({"model":"m","stream":true})");
    EXPECT_EQ(req.headers.value("authorization"), "Bearer sk-test");
    EXPECT_EQ(req.headers.value("content-type"), "application/json");
    EXPECT_EQ(req.headers.value("accept"), "*/*");
    EXPECT_FALSE(req.headers.contains("cookie"));
}

TEST(ChatStream, CharactersSplitAcrossPiecesArriveWhole)
{
    // pieces is what the server writes, split at awkward bytes; chunks is the exact list the sink
    // must see.
    struct Case
    {
        const char *what;
        QList<QByteArray> pieces;
        std::vector<std::string> chunks;
    };
    // In the first case the lone E2 is held back, so "ab" goes out at once and the next chunk
    // starts with the whole E2 82 AC. Some literals are split in two because a hex escape takes in
    // every hex digit that follows: "\xACcd" would be read as one number.
    const std::vector<Case> cases = {
        { "three-byte character cut after its first byte",
            { "ab\xE2",
                "\x82\xAC"
                "cd" },
            { "ab",
                "\xE2\x82\xAC"
                "cd" } },
        { "a piece of one lead byte sends nothing", { "\xE2", "\x82\xAC" }, { "\xE2\x82\xAC" } },
        { "four-byte character over three pieces", { "\xF0\x9F", "\x98", "\x80!" },
            { "\xF0\x9F\x98\x80!" } },
        { "a stray byte becomes U+FFFD in its own piece",
            { "a\xFF"
              "b",
                "c" },
            { "a\xEF\xBF\xBD"
              "b",
                "c" } },
        { "an unfinished character at the very end is dropped", { "ok", "\xE2\x82" }, { "ok" } },
        { "an empty body sends only the end", {}, {} },
    };
    for (const Case &c : cases) {
        ChatServer server;
        ChatServer::Reply reply;
        // The pause keeps the pieces apart on the wire. Written back to back they could be read
        // together, and the chunk list would no longer match.
        for (const QByteArray &p : c.pieces)
            reply.pieces.append({ p, 80 });
        server.set("/v1/chat/completions", reply);
        Received r;
        const auto outcome = stream(server, r);
        ASSERT_TRUE(outcome && outcome->ok()) << c.what;
        // The lists are compared rather than the joined text, since the place of the cuts is what
        // is being tested.
        EXPECT_EQ(r.chunks, c.chunks) << c.what;
        EXPECT_EQ(r.ends, 1) << c.what;
        EXPECT_EQ((*outcome)->status, 200) << c.what;
    }
}

TEST(ChatStream, AReplyWithAnotherStatusResolvesWithItsBodyAndSendsNothing)
{
    ChatServer server;
    const QByteArray error = R"({"error":{"message":"Invalid API key","type":"auth"}})";
    server.set("/v1/chat/completions", ChatServer::json_reply(401, error));
    Received r;
    const auto outcome = stream(server, r);
    // A Result that is ok means that an HTTP answer came, not that it was a 200. The 401 is told
    // through status and body.
    ASSERT_TRUE(outcome && outcome->ok());
    EXPECT_EQ((*outcome)->status, 401);
    EXPECT_EQ((*outcome)->body, error.toStdString());
    EXPECT_FALSE((*outcome)->aborted);
    EXPECT_TRUE(r.chunks.empty());
    EXPECT_EQ(r.ends, 0);
}

TEST(ChatStream, AnAbortEndsTheWaitForTheHead)
{
    ChatServer server;
    ChatServer::Reply reply = ChatServer::events({ "late" });
    // The server takes the request but holds back its answer, so the client is still waiting for
    // the head when the timer fires.
    reply.hold_head = true;
    server.set("/v1/chat/completions", reply);
    auto abort = std::make_shared<AbortHandle>();
    Received r;
    std::optional<Outcome> outcome;
    // The timer has to be set before stream() is called, because that call does not return until
    // the request is over; the callback runs during its wait.
    QTimer::singleShot(300, [&] {
        // Shows that the request had already reached the server, so the abort meets the wait for
        // the head and not the connecting.
        EXPECT_EQ(server.requests().size(), 1);
        abort->fire();
        abort->fire(); // a second abort is the first one
    });
    outcome = stream(server, r, "k", abort);
    ASSERT_TRUE(outcome && outcome->ok());
    // No head was seen, hence status 0. An abort is a normal result and not an error.
    EXPECT_EQ(
        (*outcome)->to_json(), json({ { "status", 0 }, { "body", "" }, { "aborted", true } }));
    EXPECT_TRUE(r.chunks.empty());
    EXPECT_EQ(r.ends, 0);
}

TEST(ChatStream, AnAbortFiredBeforeTheRequestStartsIsKeptForItsFirstWait)
{
    ChatServer server;
    server.set("/v1/chat/completions", ChatServer::events({ "x" }, 200));
    auto abort = std::make_shared<AbortHandle>();
    // Nothing is waiting on the handle yet, so it has to remember that it was fired.
    abort->fire();
    Received r;
    const auto outcome = stream(server, r, "k", abort);
    ASSERT_TRUE(outcome && outcome->ok());
    EXPECT_TRUE((*outcome)->aborted);
    EXPECT_EQ(r.ends, 0);
}

TEST(ChatStream, AnAbortMidStreamKeepsTheChunksSentAndSendsNoEnd)
{
    ChatServer server;
    server.set("/v1/chat/completions", ChatServer::events({ "one", "two", "three", "four" }, 150));
    auto abort = std::make_shared<AbortHandle>();
    Received r;
    ChunkSink sink = sink_into(r, &server);
    // The original callback is copied out first. The wrapper below replaces sink.chunk, and
    // calling that member from inside would make it call itself.
    auto chunk = sink.chunk;
    // The chunk is recorded first and counted afterwards, so the size is 2 while the second chunk
    // is being delivered. The abort therefore fires from inside the sink's own call.
    sink.chunk = [&, chunk](const std::string &c) {
        auto sent = chunk(c);
        if (r.chunks.size() == 2)
            abort->fire();
        return sent;
    };
    // Called directly, because stream() would build a plain sink of its own.
    const auto outcome = test::await_task(
        stream_chat(server.url("/v1/chat/completions").toStdString(), "k", "{}", abort, sink));
    ASSERT_TRUE(outcome && outcome->ok());
    EXPECT_EQ(
        (*outcome)->to_json(), json({ { "status", 200 }, { "body", "" }, { "aborted", true } }));
    // The chunk whose delivery fired the abort is kept, and "three" never reaches the sink.
    EXPECT_EQ(r.chunks, (std::vector<std::string> { "data: one\n\n", "data: two\n\n" }));
    EXPECT_EQ(r.ends, 0);
}

TEST(ChatStream, AnAbortWhileAnErrorBodyIsReadChangesNothing)
{
    ChatServer server;
    ChatServer::Reply reply;
    reply.status = 500;
    reply.content_type = "text/plain";
    // The second piece comes 250 after the first and the abort 60 after it, so the abort falls
    // while the body is half read.
    reply.pieces = { { "upstream ", 0 }, { "failed", 250 } };
    server.set("/v1/chat/completions", reply);
    auto abort = std::make_shared<AbortHandle>();
    QObject::connect(&server, &ChatServer::pieceSent, [&](int index) {
        if (index == 0)
            QTimer::singleShot(60, [abort] { abort->fire(); });
    });
    Received r;
    const auto outcome = stream(server, r, "k", abort);
    ASSERT_TRUE(outcome && outcome->ok());
    EXPECT_EQ((*outcome)->to_json(),
        json({ { "status", 500 }, { "body", "upstream failed" }, { "aborted", false } }));
    // Proves that the abort really happened; without this, "aborted": false could just mean that
    // the timer never ran.
    EXPECT_TRUE(abort->fired());
}

TEST(ChatStream, ConnectionFailuresArriveAsTheClientsTexts)
{
    // A port that nobody listens on.
    QTcpServer probe;
    // Port 0 lets the system pick a free port. Closing the probe then leaves an address that
    // refuses connections.
    ASSERT_TRUE(probe.listen(QHostAddress::LocalHost, 0));
    const std::string dead = "http://127.0.0.1:" + std::to_string(probe.serverPort());
    probe.close();
    ChatServer server;
    Received r;
    auto refused
        = stream(server, r, "k", std::make_shared<AbortHandle>(), dead + "/chat/completions");
    ASSERT_TRUE(refused && !refused->ok());
    EXPECT_EQ(refused->error(), "error sending request for url (" + dead + "/chat/completions)");

    // None of these is a full address, so the call fails before anything is sent, and the text
    // names no address, unlike the refused connection above.
    for (const char *url : { "", "/chat/completions", "not a url" }) {
        auto built = stream(server, r, "k", std::make_shared<AbortHandle>(), url);
        ASSERT_TRUE(built && !built->ok()) << url;
        EXPECT_EQ(built->error(), "builder error") << url;
    }
    EXPECT_TRUE(server.requests().empty());
    EXPECT_TRUE(r.chunks.empty());
    EXPECT_EQ(r.ends, 0);
}

TEST(ChatStream, AConnectionLostBeforeTheHeadOrInTheBodyFails)
{
    {
        ChatServer server;
        ChatServer::Reply reply = ChatServer::events({ "never" });
        reply.hold_head = true;
        server.set("/v1/chat/completions", reply);
        const std::string url = server.url("/v1/chat/completions").toStdString();
        // The server is also the timer's context object, so the callback is dropped if the server
        // is destroyed first.
        QTimer::singleShot(300, &server, [&] { server.close(); });
        Received r;
        const auto outcome = stream(server, r);
        ASSERT_TRUE(outcome && !outcome->ok());
        EXPECT_EQ(outcome->error(), "error sending request for url (" + url + ")");
    }
    {
        ChatServer server;
        // Here the head and both events arrive and the connection is lost afterwards. The chunks
        // already sent stay with the sink, but the outcome is an error and no end is sent.
        ChatServer::Reply reply = ChatServer::events({ "one", "two" }, 80);
        reply.drop = true;
        server.set("/v1/chat/completions", reply);
        Received r;
        const auto outcome = stream(server, r);
        ASSERT_TRUE(outcome && !outcome->ok());
        EXPECT_EQ(outcome->error(), "error decoding response body");
        EXPECT_EQ(joined(r.chunks), "data: one\n\ndata: two\n\n");
        EXPECT_EQ(r.ends, 0);
    }
}

TEST(ChatStream, TheKeyNeverFollowsARedirectToAnotherOrigin)
{
    // Two servers on one host listen on different ports, which is enough to make them different
    // origins.
    ChatServer saved, other;
    other.set("/elsewhere", ChatServer::events({ "moved" }));
    saved.set("/v1/chat/completions", ChatServer::redirect(307, other.url("/elsewhere")));
    // A relative target stays on the same server, so this redirect must keep the key.
    saved.set("/v1/same", ChatServer::redirect(308, "/v1/chat/completions-2"));
    saved.set("/v1/chat/completions-2", ChatServer::events({ "same" }));
    Received r;
    const auto outcome = stream(saved, r, "sk-secret");
    ASSERT_TRUE(outcome && outcome->ok());
    EXPECT_EQ(joined(r.chunks), "data: moved\n\n");
    ASSERT_EQ(other.requests().size(), 1);
    EXPECT_FALSE(other.requests().front().headers.contains("authorization"));
    // 307 keeps the method and the body.
    EXPECT_EQ(other.requests().front().method, "POST");
    EXPECT_EQ(other.requests().front().body, R"({"model":"m","stream":true})");

    // A fresh record, so that the "moved" chunk of the first request does not mix with this one.
    Received same;
    const auto kept = stream(saved, same, "sk-secret", std::make_shared<AbortHandle>(),
        saved.url("/v1/same").toStdString());
    ASSERT_TRUE(kept && kept->ok());
    EXPECT_EQ(joined(same.chunks), "data: same\n\n");
    // back() is the request made after the redirect; the one before it went to /v1/same.
    EXPECT_EQ(saved.requests().back().headers.value("authorization"), "Bearer sk-secret");
}

TEST(ChatStream, AnEmptyKeySendsNoAuthorizationAndEndlessRedirectsFail)
{
    ChatServer server;
    server.set("/v1/chat/completions", ChatServer::events({ "x" }));
    server.set("/loop", ChatServer::redirect(302, "/loop"));
    Received r;
    ASSERT_TRUE(stream(server, r, "")->ok());
    EXPECT_FALSE(server.requests().front().headers.contains("authorization"));

    const auto loop = stream(
        server, r, "k", std::make_shared<AbortHandle>(), server.url("/loop").toStdString());
    ASSERT_TRUE(loop && !loop->ok());
    EXPECT_EQ(loop->error(),
        "error following redirect for url (" + server.url("/loop").toStdString() + ")");
    // The leading 1 is the earlier request with the empty key, which this server also counted: 12
    // in all.
    EXPECT_EQ(server.requests().size(), 1 + 11); // the first request and ten redirects
}

TEST(ChatStream, AChunkThatCannotBeDeliveredEndsTheStream)
{
    ChatServer server;
    server.set("/v1/chat/completions", ChatServer::events({ "one", "two" }, 100));
    Received r;
    // Must be set before the stream starts, as the sink reads it at each chunk.
    r.deliver = core::fail("the web view ui is gone");
    const auto outcome = stream(server, r);
    ASSERT_TRUE(outcome && !outcome->ok());
    EXPECT_EQ(outcome->error(), "the web view ui is gone");
    // One and not zero, because the sink records a chunk before refusing it. The second event is
    // not offered any more.
    EXPECT_EQ(r.chunks.size(), 1u);
    EXPECT_EQ(r.ends, 0);
}

TEST(AbortRegistry, TheLaterRegistrationWinsAndTheFirstToEndRemovesTheEntry)
{
    LlmAborts aborts;
    aborts.abort_llm_request("never registered"); // does nothing
    auto first = aborts.register_request("r1");
    // The second registration takes over the id. The first handle lives on with its holder but can
    // no longer be fired by id.
    auto second = aborts.register_request("r1");
    aborts.abort_llm_request("r1");
    EXPECT_FALSE(first->fired());
    EXPECT_TRUE(second->fired());
    // An abort fires the handle and leaves the entry in place; it takes remove() to drop it.
    EXPECT_TRUE(aborts.contains("r1"));
    // Removal goes by id and not by handle, so the first of two requests with one id to end also
    // takes away the other's entry.
    aborts.remove("r1");
    EXPECT_FALSE(aborts.contains("r1"));
    // The empty string is an id like any other.
    auto empty_id = aborts.register_request("");
    aborts.abort_llm_request("");
    EXPECT_TRUE(empty_id->fired());
}

} // namespace
} // namespace velok::agent
