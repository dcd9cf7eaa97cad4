// The gateway client: its wire rules, and the client against a loopback fake gateway with a fake
// sign-on (session, refresh, setting, clock) and the real "mcp.log".
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

#include "agent/await_task.h"
#include "fakes/mcp_gateway.h"
#include "infra/infra_request.h"
#include "infra/mcp_client.h"
#include "infra/mcp_test_env.h"
#include "infra/mcp_wire.h"
#include "support/temp_folder.h"

namespace velok::infra {
namespace {

using test::McpGateway;

// ---- wire rules

TEST(McpWire, TheMessageIsCompactWithItsMembersSorted)
{
    // The arguments are given out of order at two depths, b before a and z before y, so the
    // expected text proves that nested objects are sorted as well as the top level.
    McpRequest r { "u", std::nullopt, 7, std::chrono::seconds(8), "tools/call",
        json { { "name", "x" },
            { "arguments", { { "b", 1 }, { "a", { { "z", 1 }, { "y", 2.5 } } } } } } };
    EXPECT_EQ(mcp_message_body(r),
        R"({"id":7,"jsonrpc":"2.0","method":"tools/call","params":{"arguments":{"a":{"y":2.5,"z":1},"b":1},"name":"x"}})");
    // Without an id the message is a notification: the member has to be left out, not written as
    // null, while empty params still appear as {}.
    r.id.reset();
    r.method = "notifications/initialized";
    r.params = json::object();
    EXPECT_EQ(mcp_message_body(r),
        R"({"jsonrpc":"2.0","method":"notifications/initialized","params":{}})");
}

TEST(McpWire, TheAnswerIsPickedOutOfAnEventStream)
{
    // found tells whether the text holds the answer to id 7. A found answer must also carry the
    // result of the shared answer text, so returning some other event does not pass.
    struct Case
    {
        const char *what;
        std::string text;
        bool found;
    };
    const std::string answer = R"({"jsonrpc":"2.0","id":7,"result":{"ok":1}})";
    // The accepted cases allow an answer before its closing blank line, so a reader can take it
    // while the stream is still open. The refused ids all resemble 7 without being that integer:
    // 7.0 is equal to 7 as a number, so the check has to look at the JSON type too. Unfinished
    // JSON must give no value instead of an exception, because the rest may still arrive.
    const std::vector<Case> cases = {
        { "a notification and another id come first",
            "data: {\"method\":\"n\"}\n\ndata: {\"id\":8,\"result\":1}\n\ndata: " + answer + "\n\n",
            true },
        { "data split over two lines",
            "event: message\ndata: {\"id\":7,\ndata: \"result\":{\"ok\":1}}\n\n", true },
        { "CRLF separators, no blank after the colon", "data:" + answer + "\r\n\r\n", true },
        { "an event not yet closed", "data: " + answer, true },
        { "a comment and other fields", ": hi\nid: 3\nretry: 10\ndata: " + answer + "\n\n", true },
        { "a string id", "data: {\"id\":\"7\",\"result\":1}\n\n", false },
        { "a negative id", "data: {\"id\":-7,\"result\":1}\n\n", false },
        { "a fractional id", "data: {\"id\":7.0,\"result\":1}\n\n", false },
        { "a data line not at the start", " data: " + answer + "\n\n", false },
        { "JSON still arriving", "data: {\"id\":7,\"res", false },
        { "a lone CR does not end a line", "data: x\rdata: " + answer + "\n\n", false },
    };
    for (const Case &c : cases) {
        const auto got = parse_mcp_reply(c.text, 7);
        EXPECT_EQ(got.has_value(), c.found) << c.what;
        // The content is read only for a case that should be found; an unexpected answer has
        // already failed the line above and may have another shape.
        if (got && c.found) {
            EXPECT_EQ((*got)["result"]["ok"], 1) << c.what;
        }
    }
}

TEST(McpWire, TokenErrorsAreRecognised)
{
    // The match ignores letter case and finds the words anywhere in the text, also after Cyrillic
    // letters, where bytes above 127 must not upset the case folding.
    for (const char *yes : { "invalid_token", "Invalid Token given", "UNAUTHORIZED",
             "Token expired", "status 401", "ТОКЕН Invalid_Token" })
        EXPECT_TRUE(is_token_error(yes)) << yes;
    // One half of a phrase is not enough: "token" or "expired" alone does not count, and neither
    // do the digits of 401 with a blank between them.
    for (const char *no : { "", "forbidden", "token", "expired", "40 1" })
        EXPECT_FALSE(is_token_error(no)) << no;
}

TEST(McpWire, ToolResultsBecomeText)
{
    struct Case
    {
        const char *what;
        const char *result;
        const char *text;
    };
    // Each content item gives one line and the lines are joined with a newline. In the third case
    // the untyped item gives "", the next gives "b" and the one with a numeric text gives "",
    // which makes "\nb\n". An item that can't be read thus keeps its place instead of shifting the
    // others.
    const std::vector<Case> cases = {
        { "structured content wins, sorted",
            R"({"structuredContent":{"b":1,"a":[{"d":1,"c":2}]},"content":[{"type":"text","text":"x"}]})",
            R"({"a":[{"c":2,"d":1}],"b":1})" },
        { "null structured content falls back",
            R"({"structuredContent":null,"content":[{"type":"text","text":"hi"},{"type":"image","data":"…"}]})",
            "hi\n[image]" },
        { "items without a type keep their line",
            R"({"content":[{"text":"a"},{"type":"text","text":"b"},{"type":"text","text":5}]})",
            "\nb\n" },
        { "neither member", R"({"isError":true})", "" },
        { "content that is no array", R"({"content":"text"})", "" },
    };
    for (const Case &c : cases)
        EXPECT_EQ(mcp_result_text(json::parse(c.result)), c.text) << c.what;
}

TEST(McpWire, ShownTextsAndCandidates)
{
    // An auth error gets a prefix, an expired session has a fixed text that needs no detail, and
    // any other error shows its detail alone, since that already names the address or the method.
    EXPECT_EQ(
        (McpError { McpError::Kind::Auth, "401 Unauthorized" }).shown(), "auth: 401 Unauthorized");
    EXPECT_EQ((McpError { McpError::Kind::SessionExpired, {} }).shown(), "session expired");
    EXPECT_EQ((McpError { McpError::Kind::Other, "u: x" }).shown(), "u: x");

    // The client fixtures set this variable for the whole process, so it is removed before the
    // address rules are checked without it.
    qunsetenv("ZARN_E2E");
    // A typed address is trimmed and becomes the only candidate; the names made from the domain
    // are not tried after it.
    EXPECT_EQ(mcp_gateway_urls("  https://gw.corp.example/x  ", "corp.example"),
        std::vector<std::string> { "https://gw.corp.example/x" });
    // A setting of nothing but blanks counts as not set. The comparison covers the order too,
    // which is the order of the candidates in the list.
    EXPECT_EQ(mcp_gateway_urls(" \t ", "corp.example"),
        (std::vector<std::string> { "https://mcp.corp.example/mcp",
            "https://mcp-gateway.corp.example/mcp", "https://api-gateway.corp.example/mcp",
            "https://gateway.corp.example/mcp" }));
}

TEST(McpWire, TheTokenGoesOnlyToHttpsOnTheInfrastructureOrTheTestBase)
{
    struct Case
    {
        const char *address;
        std::optional<std::string> base;
        bool allowed;
    };
    // The host has to be the domain itself or end in a dot and the domain: evilcorp.example ends
    // in the right letters but lacks the dot, and corp.example.evil.org only starts with them.
    // Letter case and an https port do not matter, a user name in the address does. Plain http
    // passes only with a base given, and then the port must match, so 5001 fails against 5000.
    const std::vector<Case> cases = {
        { "https://mcp.corp.example/mcp", std::nullopt, true },
        { "https://CORP.example:8443/mcp", std::nullopt, true },
        { "http://mcp.corp.example/mcp", std::nullopt, false },
        { "https://evilcorp.example/mcp", std::nullopt, false },
        { "https://corp.example.evil.org/mcp", std::nullopt, false },
        { "https://user:pw@mcp.corp.example/mcp", std::nullopt, false },
        { "https://127.0.0.1:9/mcp", std::nullopt, false },
        { "not a url", std::nullopt, false },
        { "http://127.0.0.1:5000/mcp", "http://127.0.0.1:5000", true },
        { "http://127.0.0.1:5001/mcp", "http://127.0.0.1:5000", false },
    };
    // mcp_address_problem gives a value when the address is refused, so an empty result means
    // allowed.
    for (const Case &c : cases)
        EXPECT_EQ(!mcp_address_problem(c.address, "corp.example", c.base), c.allowed) << c.address;
}

TEST(McpLog, LinesAreAppendedAndTheFileStartsAnewPast256KiB)
{
    test::TempFolder folder;
    const QString dir = folder.file("logs/deep");
    append_mcp_log(dir, "connected u: 2 tools");
    const QByteArray first = folder.read("logs/deep/mcp.log");
    ASSERT_TRUE(first.startsWith("unix ")) << first.toStdString();
    ASSERT_TRUE(first.endsWith(" connected u: 2 tools\n"));
    // The digits start at 5, the length of "unix ", and run to the next blank: "unix 1700000000
    // connected" gives 1700000000. The few seconds of tolerance below cover a slow run.
    const qint64 seconds = first.mid(5, first.indexOf(' ', 5) - 5).toLongLong();
    EXPECT_NEAR(seconds, std::time(nullptr), 5);

    const QString path = folder.file("logs/deep/mcp.log");
    // The file object closes at the end of the lambda, so all bytes are on disk before
    // append_mcp_log looks at the size.
    auto fill = [&](qint64 size) {
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(QByteArray(size, 'x'));
    };
    // The limit itself is still allowed: a file of exactly that size is kept and grows past it
    // with the new line.
    fill(k_mcp_log_limit);
    append_mcp_log(dir, "kept");
    EXPECT_GT(QFileInfo(path).size(), k_mcp_log_limit);
    EXPECT_TRUE(folder.read("logs/deep/mcp.log").startsWith("xxx"));
    // One byte more and the old content goes, so the file then holds just the new line.
    fill(k_mcp_log_limit + 1);
    append_mcp_log(dir, "anew");
    const QByteArray after = folder.read("logs/deep/mcp.log");
    EXPECT_TRUE(after.startsWith("unix ") && after.endsWith(" anew\n"))
        << after.left(40).toStdString();

    append_mcp_log(QString(), "nowhere"); // no folder: nothing happens, nothing fails
}

// ---- the client against the fake gateway

class McpClientTest : public ::testing::Test
{
protected:
    // Both variables must be set before a request is made: the base is what lets the token go to a
    // plain http address on loopback. The default handler answers with the tool's name and its
    // arguments, so a test can read from the result what reached the gateway.
    void SetUp() override
    {
        qputenv("ZARN_E2E", "1");
        qputenv("ZARN_E2E_MIRELO_BASE", gateway.base());
        gateway.tools = json::array();
        for (const char *name : { "find_api_actions", "execute_api_action", "echo" })
            gateway.tools.push_back(
                { { "name", name }, { "description", std::string("does ") + name },
                    { "inputSchema", { { "type", "object" } } } });
        gateway.on_call = [](const std::string &name, const json &args) {
            return McpGateway::text_result(name + ":" + args.dump());
        };
        setting = gateway.url().toStdString();
    }
    // The environment belongs to the process and would otherwise carry over into tests that expect
    // it unset.
    void TearDown() override
    {
        qunsetenv("ZARN_E2E");
        qunsetenv("ZARN_E2E_MIRELO_BASE");
    }

    // Tests call this again for each request, so a changed setting is picked up. The three
    // functions hold only this and read session and clock at the time of the call, so changes to
    // those count even for an environment built earlier.
    McpEnv env()
    {
        McpEnv e = test_mcp_env(logs, setting);
        // A copy: QCoro's co_return moves from a non-const lvalue.
        e.session = [this]() -> QCoro::Task<std::optional<InfraSession>> {
            std::optional<InfraSession> copy = session;
            co_return copy;
        };
        // There are three ways out: refresh_ends gives { false, true } and empties the access
        // token, a value in refresh_gives gives { true, false } and becomes the new token, and no
        // value gives { false, false } with the token untouched. An empty string in refresh_gives
        // is therefore a successful refresh that leaves no token.
        e.refresh = [this](InfraSession) -> QCoro::Task<RefreshOutcome> {
            ++refreshes;
            if (refresh_ends) {
                if (session)
                    session->access_token.clear();
                co_return RefreshOutcome { false, true };
            }
            if (refresh_gives && session)
                session->access_token = *refresh_gives;
            co_return RefreshOutcome { refresh_gives.has_value(), false };
        };
        e.now = [this] { return clock; };
        return e;
    }

    // The environment is a named local so that it lives until the task is done, however the
    // coroutine holds it. If no result comes in time, the JSON string "no answer" stands in, which
    // equals none of the expected objects.
    json tools(bool force = false)
    {
        const McpEnv e = env();
        return test::await_task(mcp_list_tools(e, client, force)).value_or(json("no answer"));
    }
    json call(const std::string &name, json args = json::object())
    {
        const McpEnv e = env();
        return test::await_task(mcp_call_tool(e, client, name, std::move(args)), 30000)
            .value_or(json("no answer"));
    }
    // Empty parts are skipped because the file ends in a newline; without that the last entry
    // would be empty instead of the newest line.
    QStringList log_lines() const
    {
        return QString::fromUtf8(logs.read("mcp.log")).split(u'\n', Qt::SkipEmptyParts);
    }
    // Only the end of a line is compared, since each line begins with a changing time. The log is
    // not emptied within a test, so a line written by an earlier step matches too.
    bool logged(const QString &tail) const
    {
        for (const QString &l : log_lines())
            if (l.endsWith(tail))
                return true;
        return false;
    }

    McpGateway gateway;
    test::TempFolder logs;
    McpClient client;
    // The last two values are the access token, sent as T1 in the headers, and the refresh token
    // R1, which must stay out of them.
    std::optional<InfraSession> session
        = InfraSession { "corp.example", "hash-1", "velok", "s3cret", "T1", "R1" };
    std::optional<std::string> refresh_gives; // the new token; none: the refresh fails
    bool refresh_ends = false; // the sign-on refuses the refresh token: the session is over
    int refreshes = 0;
    std::string setting;
    // Time moves only when a test adds to it, so the cache limits can be checked to the second
    // without waiting.
    McpClock::time_point clock = McpClock::time_point() + std::chrono::hours(1);
};

TEST_F(McpClientTest, TheHandshakeCarriesTheSessionHeaderAndListsEveryPage)
{
    // Three tools at two per page need two list requests, which with initialize and its
    // notification makes the four requests counted below.
    gateway.page_size = 2;
    const json r = tools();
    ASSERT_EQ(r["ok"], true) << r.dump();
    EXPECT_EQ(r["url"], setting);
    ASSERT_EQ(r["tools"].size(), 3u);
    EXPECT_EQ(r["tools"][2]["name"], "echo");
    // The answer has ok, url and tools and no further member.
    EXPECT_EQ(r.size(), 3u);

    const auto all = gateway.requests();
    ASSERT_EQ(all.size(), 4);
    const auto &init = all[0];
    EXPECT_EQ(init.body,
        R"({"id":1,"jsonrpc":"2.0","method":"initialize","params":{"capabilities":{},"clientInfo":{"name":"velok-app","version":"1.2.3"},"protocolVersion":"2025-06-18"}})");
    // The session id comes with the answer to initialize, so this request can't carry it yet; the
    // protocol version header starts with the next message as well.
    EXPECT_FALSE(init.has_header("mcp-session-id"));
    EXPECT_FALSE(init.has_header("mcp-protocol-version"));
    EXPECT_EQ(init.header("content-type"), "application/json");
    EXPECT_EQ(init.header("accept"), "application/json, text/event-stream");
    EXPECT_EQ(init.header("mirelo-hash"), "hash-1");
    EXPECT_EQ(init.header("authorization"), "Bearer T1");
    EXPECT_EQ(init.header("cookie"), "access_token=T1");
    EXPECT_EQ(init.header("user-agent"), "velok-test");
    EXPECT_FALSE(init.body.contains("R1")); // the refresh token never goes to the gateway

    EXPECT_EQ(all[1].body, R"({"jsonrpc":"2.0","method":"notifications/initialized","params":{}})");
    // The notification already belongs to the session, so the loop starts at 1 and not at the
    // first list request.
    for (int i = 1; i < 4; ++i) {
        EXPECT_EQ(all[i].header("mcp-session-id"), "s-1") << i;
        EXPECT_EQ(all[i].header("mcp-protocol-version"), "2025-06-18") << i;
    }
    // Ids count requests only: initialize took 1, the notification none, and the two pages take 2
    // and 3. The first page is asked for with empty params, the second with the cursor as a
    // string.
    EXPECT_EQ(all[2].message["id"], 2);
    EXPECT_EQ(all[2].message["params"], json::object());
    EXPECT_EQ(all[3].message["id"], 3);
    EXPECT_EQ(all[3].message["params"], json({ { "cursor", "2" } }));
    EXPECT_TRUE(log_lines().back().startsWith(QStringLiteral("unix ")));
    EXPECT_TRUE(
        logged(QStringLiteral(" connected %1: 3 tools").arg(QString::fromStdString(setting))));

    // A gateway that always names a further page is asked 20 times, and those tools stay.
    for (int i = 0; i < 30; ++i)
        gateway.tools.push_back({ { "name", "t" + std::to_string(i) } });
    // There are now 33 tools at one per page, so the limit of 20 pages is reached with 13 tools
    // left out; the list still counts as a success.
    gateway.page_size = 1;
    gateway.clear();
    const json capped = tools(true);
    EXPECT_EQ(capped["tools"].size(), 20u);
    EXPECT_EQ(gateway.requests("tools/list").size(), 20);
    EXPECT_TRUE(
        logged(QStringLiteral(" connected %1: 20 tools").arg(QString::fromStdString(setting))));

    // Without a session id from the gateway nothing carries the two session headers.
    gateway.give_session = false;
    gateway.clear();
    ASSERT_EQ(tools(true)["ok"], true);
    for (const auto &req : gateway.requests()) {
        EXPECT_FALSE(req.has_header("mcp-session-id"));
        EXPECT_FALSE(req.has_header("mcp-protocol-version"));
    }
}

TEST_F(McpClientTest, TheListIsCachedUntilForcedANewTokenOr600Seconds)
{
    ASSERT_EQ(tools()["ok"], true);
    const auto handshakes = [this] { return gateway.requests("initialize").size(); };
    ASSERT_EQ(handshakes(), 1);
    // At 599 seconds the list still comes from the cache; the one second added below makes it
    // exactly 600, which is already too old.
    clock += std::chrono::seconds(599);
    EXPECT_EQ(tools()["tools"].size(), 3u);
    EXPECT_EQ(handshakes(), 1);
    clock += std::chrono::seconds(1);
    EXPECT_EQ(tools()["ok"], true);
    EXPECT_EQ(handshakes(), 2);
    EXPECT_EQ(tools(true)["ok"], true);
    EXPECT_EQ(handshakes(), 3);
    // Ids keep rising across sessions: two per handshake (the notification takes none).
    EXPECT_EQ(gateway.requests("initialize").back().message["id"], 5);

    // Neither the clock nor the force flag is used here: the new token alone has to make the
    // cached session unusable.
    session->access_token = "T9";
    gateway.accepted_token = "T9";
    EXPECT_EQ(tools()["ok"], true);
    EXPECT_EQ(handshakes(), 4);
    EXPECT_EQ(gateway.requests("initialize").back().header("authorization"), "Bearer T9");

    // A changed setting is a new key: the old session goes.
    setting = "  " + setting + "  ";
    EXPECT_EQ(tools()["ok"], true);
    EXPECT_EQ(handshakes(), 5);
}

TEST_F(McpClientTest, CallsAreAnsweredAsJsonAndAsEventStreams)
{
    // Nothing was listed before, so the call has to open the session itself before it sends
    // tools/call.
    const json a = call("echo", { { "message", "привет" } });
    EXPECT_EQ(a,
        json(
            { { "ok", true }, { "isError", false }, { "text", "echo:{\"message\":\"привет\"}" } }));
    const auto calls = gateway.requests("tools/call");
    ASSERT_EQ(calls.size(), 1);
    EXPECT_EQ(calls[0].message["params"],
        json({ { "arguments", { { "message", "привет" } } }, { "name", "echo" } }));
    EXPECT_EQ(calls[0].header("mcp-session-id"), "s-1");
    EXPECT_TRUE(logged(QStringLiteral("call echo: ok")));

    // An event stream in small pieces (a Cyrillic letter split between two), which the gateway
    // keeps open after the answer: the answer is taken and the stream let go.
    gateway.form = McpGateway::Form::events;
    gateway.keep_open = true;
    gateway.piece_bytes = 7;
    // The handler marks its result as a tool error. That is still an answer, so ok stays true and
    // only isError changes.
    gateway.on_call = [](const std::string &, const json &) {
        json r = McpGateway::text_result("жёлтый", true);
        return r;
    };
    // A client that waited for the end of the stream would hang here; the bound lies below the
    // 30000 that call() waits at most.
    QElapsedTimer timer;
    timer.start();
    const json b = call("echo");
    EXPECT_EQ(b, json({ { "ok", true }, { "isError", true }, { "text", "жёлтый" } }));
    EXPECT_LT(timer.elapsed(), 20000);
    EXPECT_TRUE(logged(QStringLiteral("call echo: tool error")));

    // A stream that ends without the answer.
    gateway.keep_open = false;
    gateway.piece_bytes = 0;
    // The only event has the string id "9", which answers nothing, and then the stream closes, so
    // the client must report a missing answer instead of waiting on.
    McpGateway::Reply stray { 200, "text/event-stream", {},
        "data: {\"id\":\"9\",\"result\":{}}\n\n" };
    gateway.script("tools/call", stray);
    const json c = call("echo");
    EXPECT_EQ(c["ok"], false);
    EXPECT_EQ(c["error"], setting + ": no answer to tools/call");
    EXPECT_TRUE(logged(QStringLiteral("call echo: ") + QString::fromStdString(setting)
        + ": no answer to tools/call"));
}

TEST_F(McpClientTest, ARefusedTokenIsRefreshedOncePerConnect)
{
    // The session still holds T1, so the first initialize gets 401. The refresh puts T2 into the
    // session and the second initialize passes.
    gateway.accepted_token = "T2";
    refresh_gives = "T2";
    const json ok = tools();
    ASSERT_EQ(ok["ok"], true) << ok.dump();
    EXPECT_EQ(refreshes, 1);
    EXPECT_TRUE(logged(
        QString::fromStdString(setting) + ": auth error (401 Unauthorized), refreshing the token"));
    const auto inits = gateway.requests("initialize");
    ASSERT_EQ(inits.size(), 2);
    // The refused attempt uses up its id, so the repeated initialize goes out with 2.
    EXPECT_EQ(inits[0].message["id"], 1);
    EXPECT_EQ(inits[1].message["id"], 2);
    EXPECT_EQ(inits[1].header("authorization"), "Bearer T2");

    // A refresh that fails: the address fails with its status, remembered for 60 s.
    gateway.accepted_token = "T3";
    refresh_gives.reset();
    const json failed = tools(true);
    EXPECT_EQ(failed["ok"], false);
    EXPECT_EQ(
        failed["error"], std::string(k_mcp_unreachable) + " (" + setting + ": 401 Unauthorized)");
    EXPECT_EQ(refreshes, 2);
    EXPECT_TRUE(logged(QString::fromStdString(failed["error"].get<std::string>())));
    gateway.clear();
    // After 59 seconds the same failure comes back without a request. The next second makes it 60,
    // and the gateway is asked again, once, since the refresh still fails.
    clock += std::chrono::seconds(59);
    EXPECT_EQ(tools(), failed);
    EXPECT_TRUE(gateway.requests().isEmpty());
    clock += std::chrono::seconds(1);
    EXPECT_EQ(tools()["ok"], false);
    EXPECT_EQ(gateway.requests("initialize").size(), 1);

    // A refused token on a call: one refresh, then the call again on a new session.
    gateway.accepted_token = "T2";
    session->access_token = "T2";
    ASSERT_EQ(tools(true)["ok"], true);
    refreshes = 0;
    refresh_gives = "T2";
    // Only the next tools/call is refused. The connect above succeeded, so the refusal meets the
    // call and not the handshake.
    gateway.script("tools/call", { 401, "application/json", {}, "{}" });
    const json called = call("echo");
    EXPECT_EQ(called["ok"], true) << called.dump();
    EXPECT_EQ(refreshes, 1);
    EXPECT_TRUE(logged(QStringLiteral("call echo: auth error (401 Unauthorized), refreshing")));
    // Refused again after the refresh: no second refresh.
    gateway.script("tools/call", { 403, "application/json", {}, "{}" });
    gateway.script("tools/call", { 401, "application/json", {}, "{}" });
    const json twice = call("echo");
    EXPECT_EQ(twice, json({ { "ok", false }, { "error", "auth: 401 Unauthorized" } }));
    EXPECT_EQ(refreshes, 2);
    // The refresh fails: the token-rejected text after one call.
    refresh_gives.reset();
    gateway.script("tools/call", { 401, "application/json", {}, "{}" });
    gateway.clear();
    EXPECT_EQ(call("echo")["error"], std::string(k_mcp_token_rejected) + " (401 Unauthorized)");
    EXPECT_EQ(gateway.requests("tools/call").size(), 1);

    // A tool result that names a rejected token refreshes too; when that fails it stands.
    gateway.on_call = [](const std::string &, const json &) {
        return McpGateway::text_result("upstream said: Token expired", true);
    };
    EXPECT_EQ(call("echo"),
        json({ { "ok", true }, { "isError", true }, { "text", "upstream said: Token expired" } }));
    EXPECT_TRUE(logged(QStringLiteral("call echo: token rejected, refreshing")));
}

// A refresh the sign-on refuses ends the sign-in: the connect, a refused call and a tool's
// rejected token each give the one sign-in-again text, not the gateway's status.
TEST_F(McpClientTest, ARefusedRefreshGivesTheSignInAgainText)
{
    // All the ways into an ended sign-in below are compared with this one answer, so the texts
    // can't drift apart.
    const json ended = json({ { "ok", false }, { "error", std::string(k_session_ended) } });
    refresh_ends = true;
    gateway.accepted_token = "T2";
    EXPECT_EQ(tools(), ended);
    EXPECT_EQ(refreshes, 1);
    // A single initialize shows that nothing is sent again once the sign-on has refused the
    // refresh.
    EXPECT_EQ(gateway.requests("initialize").size(), 1);
    // Not remembered as the gateway's failure: signed in again, the list comes at once.
    session->access_token = "T2";
    ASSERT_EQ(tools()["ok"], true);

    struct Case
    {
        const char *what;
        std::function<void()> arrange;
    };
    const Case cases[] = {
        { "a refused call",
            [this] {
                gateway.script("tools/call", { 401, "application/json", {}, "{}" });
            } },
        { "a tool that names a rejected token",
            [this] {
                gateway.on_call = [](const std::string &, const json &) {
                    return McpGateway::text_result("upstream said: Token expired", true);
                };
            } },
    };
    // The token is set again for each case because the refused refresh empties it. The forced
    // connect comes before arrange, so that the refusal meets the call, and the counter starts at
    // zero after it.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        session->access_token = "T2";
        ASSERT_EQ(tools(true)["ok"], true);
        refreshes = 0;
        c.arrange();
        EXPECT_EQ(call("echo"), ended);
        EXPECT_EQ(refreshes, 1);
    }
}

TEST_F(McpClientTest, AnEndedSessionIsOpenedAgain)
{
    ASSERT_EQ(tools()["ok"], true);
    // The gateway forgets its sessions while the client still holds s-1, so the first call fails
    // and the second goes out on the new session s-2.
    gateway.end_sessions();
    const json r = call("echo");
    EXPECT_EQ(r["ok"], true) << r.dump();
    EXPECT_TRUE(logged(QStringLiteral("call echo: session expired, reconnecting")));
    const auto calls = gateway.requests("tools/call");
    ASSERT_EQ(calls.size(), 2);
    EXPECT_EQ(calls[0].header("mcp-session-id"), "s-1");
    EXPECT_EQ(calls[1].header("mcp-session-id"), "s-2");

    // Expired every time: three calls, then the did-not-respond text.
    for (int i = 0; i < 3; ++i)
        gateway.script("tools/call", { 404, "text/plain", {}, "gone" });
    gateway.clear();
    EXPECT_EQ(call("echo"), json({ { "ok", false }, { "error", std::string(k_mcp_no_answer) } }));
    EXPECT_EQ(gateway.requests("tools/call").size(), 3);
    // Three calls need just two reconnects between them; after the third failure no further
    // session is opened.
    EXPECT_EQ(gateway.requests("initialize").size(), 2);

    // 404 without a session id is an ordinary failure with the body.
    gateway.give_session = false;
    gateway.script("initialize", { 404, "text/plain", {}, "no gateway here\n" });
    EXPECT_EQ(tools(true)["error"],
        std::string(k_mcp_unreachable) + " (" + setting + ": 404 Not Found no gateway here)");
}

TEST_F(McpClientTest, FailuresOfTheGatewayReachTheCallerAsTheirTexts)
{
    // The letter takes two bytes in UTF-8, so 350 of them are 700 bytes. The error keeps 300
    // characters, which is 600 bytes: a cut counted in bytes would keep fewer letters.
    std::string long_body;
    for (int i = 0; i < 350; ++i)
        long_body += "ж";
    gateway.script("initialize", { 500, "text/plain", {}, QByteArray::fromStdString(long_body) });
    std::string kept;
    for (int i = 0; i < 300; ++i)
        kept += "ж";
    EXPECT_EQ(tools(true)["error"],
        std::string(k_mcp_unreachable) + " (" + setting + ": 500 Internal Server Error " + kept
            + ")");

    struct Case
    {
        const char *what;
        QByteArray body;
        std::string error;
    };
    // These bodies answer tools/list, after a good handshake. Token errors and unreadable bodies
    // are shown with the address, other errors with the method, and an error member counts as a
    // failure even when it is null or has no message.
    const std::vector<Case> cases = {
        { "a token error keeps its words (the refresh fails)",
            R"({"jsonrpc":"2.0","id":1,"error":{"message":"Token Expired now"}})",
            setting + ": Token Expired now" },
        { "another error names the method", R"({"id":1,"error":{"code":-1,"message":"boom"}})",
            "tools/list: boom" },
        { "an error without a message", R"({"id":1,"error":{"code":-1}})", "tools/list: error" },
        { "a null error", R"({"id":1,"error":null})", "tools/list: error" },
        { "a body that is no JSON", "<html>", setting + ": error decoding response body" },
    };
    // Each round forces a new connect; otherwise the remembered failure of the round before would
    // be returned and the scripted body left unused.
    for (const Case &c : cases) {
        gateway.script("tools/list", { 200, "application/json", {}, c.body });
        // Built in steps: GCC 12 warns falsely on a chain of string sums here.
        std::string expected(k_mcp_unreachable);
        expected.append(" (").append(c.error).append(")");
        EXPECT_EQ(tools(true)["error"], expected) << c.what;
    }
    // A JSON reply is taken whatever its id.
    gateway.script("tools/list",
        { 200, "application/json", {}, R"({"id":"other","result":{"tools":[{"name":"x"}]}})" });
    EXPECT_EQ(tools(true)["tools"], json::parse(R"([{"name":"x"}])"));

    // A reply larger than the bound fails instead of filling the memory.
    gateway.script("tools/list",
        { 200, "application/json", {}, "[" + QByteArray(k_mcp_reply_limit + 10, ' ') + "]" });
    EXPECT_EQ(tools(true)["error"],
        std::string(k_mcp_unreachable) + " (" + setting
            + ": the reply is larger than 16777216 bytes)");
}

TEST_F(McpClientTest, WithoutASignInNothingIsSent)
{
    // A session with an empty token and no session at all are told apart and give different texts;
    // both stop before anything is sent.
    session->access_token.clear();
    EXPECT_EQ(tools(), json({ { "ok", false }, { "error", "Вход в инфраструктуру не выполнен" } }));
    EXPECT_EQ(
        call("echo"), json({ { "ok", false }, { "error", "Вход в инфраструктуру не выполнен" } }));
    session.reset();
    EXPECT_EQ(tools()["error"], "Инфраструктура не подключена");
    EXPECT_TRUE(gateway.requests().isEmpty());
    EXPECT_EQ(client.state.key, "");

    // After a good refresh the cookie store has no token: the connect stops with that text.
    session = InfraSession { "corp.example", "hash-1", "velok", "s3cret", "T1", "R1" };
    gateway.accepted_token = "T2";
    // The empty string is a refresh that succeeds without leaving a token. The client must look at
    // the session again after the refresh, and so makes no second initialize.
    refresh_gives = "";
    EXPECT_EQ(tools()["error"], "Вход в инфраструктуру не выполнен");
    EXPECT_EQ(gateway.requests("initialize").size(), 1);
    // The missing sign-in is not stored as the gateway's failure, so a later sign-in is not held
    // up by it.
    EXPECT_FALSE(client.state.last_error);
}

TEST_F(McpClientTest, ATypedAddressElsewhereNeverGetsTheToken)
{
    McpGateway elsewhere;
    setting = elsewhere.url().toStdString(); // another port than the test base
    const json r = tools();
    EXPECT_EQ(r["ok"], false);
    EXPECT_EQ(r["error"],
        std::string(k_mcp_unreachable) + " (" + setting + ": " + std::string(k_mcp_address_refused)
            + ")");
    // The condition never holds, so this just keeps events running for a while. A request sent
    // late would arrive in that time; without it the empty lists below would prove little.
    test::wait_until([] { return false; }, 200);
    EXPECT_TRUE(elsewhere.requests().isEmpty());
    EXPECT_TRUE(gateway.requests().isEmpty());
}

TEST_F(McpClientTest, SignOutWaitsForARunningCallAndStartsAfresh)
{
    gateway.form = McpGateway::Form::events;
    gateway.piece_bytes = 40; // the answer takes a few hundred ms
    // The session is opened first, so the running call below is only the tools/call and its slow
    // answer.
    ASSERT_EQ(tools()["ok"], true);
    const McpEnv e = env();
    auto running = std::make_shared<std::optional<json>>();
    // A QCoro task runs at once up to its first wait, so the call has taken the lock before
    // mcp_reset is started. The results are held by shared pointers, which the coroutines and the
    // test own together.
    QCoro::Task<void> calling
        = test::store_result(mcp_call_tool(e, client, "echo", json::object()), running);
    auto reset_done = std::make_shared<std::optional<bool>>();
    // The lambda takes its values as parameters because those are kept in the coroutine's frame.
    // Captures would belong to the temporary lambda and be gone once the coroutine resumes.
    QCoro::Task<void> resetting
        = [](McpClient &c, std::shared_ptr<std::optional<bool>> out) -> QCoro::Task<void> {
        auto r = mcp_reset(c);
        co_await std::move(r);
        out->emplace(true);
    }(client, reset_done);
    EXPECT_TRUE(client.lock.held());
    ASSERT_TRUE(test::wait_until([&] { return reset_done->has_value(); }, 20000));
    // The reset waits for the same lock, so when it is done the call must already have its full
    // answer, not an aborted one.
    EXPECT_TRUE(running->has_value()); // the call was done first
    EXPECT_EQ((**running)["ok"], true);
    EXPECT_FALSE(client.state.session);
    // The counter starts again as well, so the next initialize has id 1 as in a new client.
    EXPECT_EQ(client.state.next_id, 0u);
    gateway.clear();
    ASSERT_EQ(tools()["ok"], true);
    EXPECT_EQ(gateway.requests("initialize").first().message["id"], 1);
}

} // namespace
} // namespace velok::infra
