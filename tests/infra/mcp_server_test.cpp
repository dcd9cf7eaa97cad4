// The gateway client against a real MCP server: the "everything" server of the npm package,
// in its Streamable HTTP mode, started here on 127.0.0.1 with an empty environment (it has a
// tool that tells its environment).
#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>
#include <QStandardPaths>

#include <gtest/gtest.h>
#include <set>

#include "agent/await_task.h"
#include "infra/mcp_test_env.h"
#include "support/temp_folder.h"

namespace velok::infra {
namespace {

// One server process serves the whole suite, since starting it is slow, while each test has its
// own client and log folder. Sessions and cached lists therefore do not pass from one test to the
// next.
class McpServerTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        // The path comes from the environment so that the test does not depend on the folder it is
        // started in.
        const QString source = qEnvironmentVariable("VELOK_SOURCE_DIR");
        const QString script = source
            + QStringLiteral("/node_modules/@modelcontextprotocol/server-everything/dist/index.js");
        const QString node = QStandardPaths::findExecutable(QStringLiteral("node"));
        ASSERT_FALSE(node.isEmpty()) << "node is missing";
        ASSERT_TRUE(QFileInfo::exists(script)) << "run ./velok.sh deps: " << script.toStdString();
        s_server = new QProcess;
        // The environment is built from nothing instead of copied from this process, so the server
        // sees only the three variables set here.
        QProcessEnvironment env;
        env.insert(QStringLiteral("PATH"), QStringLiteral("/usr/bin:/bin"));
        env.insert(QStringLiteral("HOME"), s_home.path());
        // Port 0 lets the system choose a free port, so the real number has to be read from the
        // server's output further down.
        env.insert(QStringLiteral("PORT"), QStringLiteral("0"));
        s_server->setProcessEnvironment(env);
        // Node loads the file given with --require before the script, so it is in place by the
        // time the server starts to listen.
        s_server->start(node,
            { QStringLiteral("--require"),
                source + QStringLiteral("/tests/fakes/loopback_listen.cjs"), script,
                QStringLiteral("streamableHttp") });
        ASSERT_TRUE(s_server->waitForStarted(10000));
        // The output may come in pieces, so it is collected, and the wait ends only when the
        // newline after the port has arrived. Otherwise 40123 could be read as 401.
        QByteArray err;
        const bool listening = test::wait_until(
            [&] {
                err += s_server->readAllStandardError();
                return err.contains("velok-listen-port ")
                    && err.indexOf('\n', err.indexOf("velok-listen-port ")) > 0;
            },
            20000);
        ASSERT_TRUE(listening) << err.toStdString();
        // 18 is the length of "velok-listen-port ", so the number starts right after it:
        // "velok-listen-port 40123" gives 40123. Text that is no number gives 0, which the check
        // below refuses.
        const qsizetype at = err.indexOf("velok-listen-port ") + 18;
        s_port = err.mid(at, err.indexOf('\n', at) - at).toInt();
        ASSERT_GT(s_port, 0);
    }
    static void TearDownTestSuite()
    {
        // The pointer is still null when node or the script was not found. The wait after kill
        // lets the process end before its object is deleted.
        if (s_server) {
            s_server->kill();
            s_server->waitForFinished(5000);
        }
        delete s_server;
        s_server = nullptr;
    }

    void SetUp() override
    {
        // When the suite could not create the server process, each test stops here with a failure.
        ASSERT_TRUE(s_server);
        qputenv("ZARN_E2E", "1");
        qputenv("ZARN_E2E_MIRELO_BASE", base());
    }
    void TearDown() override
    {
        qunsetenv("ZARN_E2E");
        qunsetenv("ZARN_E2E_MIRELO_BASE");
    }

    // The port is known only after SetUpTestSuite, so the address is made on each call and not
    // stored in a static.
    static QByteArray base() { return "http://127.0.0.1:" + QByteArray::number(s_port); }

    McpEnv env() { return test_mcp_env(logs, (base() + "/mcp").toStdString()); }
    json tools(bool force)
    {
        const McpEnv e = env();
        return test::await_task(mcp_list_tools(e, client, force)).value_or(json("no answer"));
    }
    json call(const std::string &name, json args)
    {
        const McpEnv e = env();
        return test::await_task(mcp_call_tool(e, client, name, std::move(args)))
            .value_or(json("no answer"));
    }

    // These are static because the suite functions run without a test object. The temporary folder
    // is the server's HOME, which keeps it out of the user's own.
    static inline QProcess *s_server = nullptr;
    static inline QTemporaryDir s_home;
    static inline int s_port = 0;
    test::TempFolder logs;
    McpClient client;
};

TEST_F(McpServerTest, ToolsAreListedAndCalledOverEventStreams)
{
    const json listed = tools(false);
    ASSERT_EQ(listed["ok"], true) << listed.dump();
    EXPECT_EQ(listed["url"], (base() + "/mcp").toStdString());
    std::set<std::string> names;
    for (const json &tool : listed["tools"]) {
        names.insert(tool["name"].get<std::string>());
        EXPECT_TRUE(tool["inputSchema"].is_object()) << tool.dump();
    }
    // Only the tools used here are looked for, so the server may offer others as well.
    for (const char *name : { "echo", "get-sum", "get-structured-content" })
        EXPECT_TRUE(names.count(name)) << name;
    // The server answers every request as an event stream and gave a session id.
    ASSERT_TRUE(client.state.session);
    EXPECT_TRUE(client.state.session->session_id.has_value());
    // The number of tools is taken from the list itself, so the log line is checked against what
    // the caller got.
    EXPECT_TRUE(QString::fromUtf8(logs.read("mcp.log"))
                    .contains(QStringLiteral(" connected %1/mcp: %2 tools")
                                  .arg(QString::fromUtf8(base()))
                                  .arg(listed["tools"].size())));

    EXPECT_EQ(call("echo", { { "message", "привет, шлюз" } }),
        json({ { "ok", true }, { "isError", false }, { "text", "Echo: привет, шлюз" } }));
    EXPECT_EQ(call("get-sum", { { "a", 2 }, { "b", 40 } })["text"], "The sum of 2 and 40 is 42.");
    // Structured content comes back as sorted compact JSON.
    const json weather = call("get-structured-content", { { "location", "New York" } });
    ASSERT_EQ(weather["ok"], true) << weather.dump();
    const json parsed = json::parse(weather["text"].get<std::string>());
    EXPECT_TRUE(parsed.contains("temperature"));
    // Sorting the parsed value again must give the very same text, which proves the order and the
    // compact form without fixing the weather values.
    EXPECT_EQ(weather["text"], sorted_compact(parsed));
}

TEST_F(McpServerTest, ItsErrorAnswersAreShownAsTheClientsMessages)
{
    // The connect comes first because the session is changed further down, and that needs one to
    // exist.
    ASSERT_EQ(tools(true)["ok"], true);
    // A tool error is an answer with isError, not a failure of the command.
    const json unknown = call("no-such-tool", json::object());
    EXPECT_EQ(unknown["ok"], true);
    EXPECT_EQ(unknown["isError"], true);
    EXPECT_NE(unknown["text"].get<std::string>().find("no-such-tool"), std::string::npos);
    // The value of a is a word and b is missing; the server reports that inside a tool result, so
    // it arrives with isError and not as a failed command.
    const json bad = call("get-sum", { { "a", "two" } });
    EXPECT_EQ(bad["isError"], true);
    EXPECT_NE(bad["text"].get<std::string>().find("Invalid arguments"), std::string::npos);

    // A session the server does not know: it answers 400 (not the 404 that would reopen it),
    // which the client shows as the address, the status and the body.
    client.state.session->session_id = "no-such-session";
    const json stale = call("echo", { { "message", "x" } });
    EXPECT_EQ(stale["ok"], false);
    EXPECT_EQ(stale["error"],
        (base() + "/mcp").toStdString()
            + R"(: 400 Bad Request {"jsonrpc":"2.0","error":{"code":-32000,"message":"Bad Request: No valid session ID provided"}})");
    EXPECT_TRUE(QString::fromUtf8(logs.read("mcp.log")).contains(QStringLiteral("call echo: ")));

    // A path the server does not serve, asked without a session: the status and the body.
    const McpEnv e = test_mcp_env(logs, (base() + "/elsewhere").toStdString());
    const json wrong = test::await_task(mcp_list_tools(e, client, true)).value_or(json());
    EXPECT_EQ(wrong["ok"], false);
    // rfind with position 0 can match only at the very start, so a result of 0 means that the
    // error begins with this text. The body after the status is left open.
    EXPECT_EQ(wrong["error"].get<std::string>().rfind(std::string(k_mcp_unreachable) + " ("
                      + (base() + "/elsewhere").toStdString() + ": 404 Not Found",
                  0),
        0u)
        << wrong.dump();
}

} // namespace
} // namespace velok::infra
