// The messenger client against a real XMPP server: Prosody on loopback, with our own
// configuration and a small module that hands over the messenger token.
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>
#include <qcoro/qcorotask.h>

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include "fakes/xmpp_server.h"
#include "messenger/client.h"
#include "messenger/protocol.h"
#include "messenger/stanzas.h"
#include "messenger/timings.h"
#include "support/temp_folder.h"

using namespace velok;
using namespace velok::messenger;

namespace {

// Blocks until the coroutine finishes: waitFor runs an event loop, so sockets and timers keep
// working meanwhile. The wrapper returns nothing and stores the value in out, which is empty until
// then, so T needs no default constructor. The lambda captures by reference, which holds because
// it lives until the end of the statement that waits for it.
template <class T> T run(QCoro::Task<T> task)
{
    std::optional<T> out;
    QCoro::waitFor([&]() -> QCoro::Task<void> { out.emplace(co_await std::move(task)); }());
    return std::move(*out);
}

// Binding to port 0 lets the system pick an unused port. The probe closes on return, which
// releases the port for Prosody to bind.
quint16 free_port()
{
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    return probe.serverPort();
}

// Must agree with the VirtualHost line and the accounts folder below, where the same name is
// written out with its dot as %2e.
const std::string k_domain = "openfire.localhost";

struct User
{
    // The client presents access_token; the server answers with token, which is also the account's
    // password. The names first and last serve only the card.
    std::string name, access_token, token, first, last;
};

// One Prosody instance in a folder of its own, stopped with the test.
class Prosody
{
public:
    // Writes accounts and configuration before starting the process, since Prosody reads them from
    // the folder. Failure to start is only recorded in m_started, for the fixture to check.
    explicit Prosody(const std::vector<User> &users)
    {
        m_http = free_port();
        m_c2s = free_port();
        const QString dir = m_folder.path();
        QString tokens;
        for (const auto &u : users) {
            // Builds one Lua table entry per user, for example ["access-alice"] = "<token>";.
            // Values go in unescaped, so they must contain no quotes or backslashes.
            tokens += QString("[\"%1\"] = \"%2\";\n")
                          .arg(QString::fromStdString(u.access_token),
                              QString::fromStdString(u.token));
            // internal_plain keeps the password as it is: the messenger token.
            m_folder.write(
                "data/openfire%2elocalhost/accounts/" + QString::fromStdString(u.name) + ".dat",
                QByteArray("return {\n[\"password\"] = \"") + QByteArray::fromStdString(u.token)
                    + "\";\n};\n");
        }
        // Needs VELOK_SOURCE_DIR in the environment; unset, the path becomes /tests/fakes/prosody
        // and the token module is not found there.
        const QString modules
            = QString::fromLocal8Bit(qgetenv("VELOK_SOURCE_DIR")) + "/tests/fakes/prosody";
        // Tokens are substituted last, so their text is not scanned for placeholders again. The
        // tests lean on several settings: archiving by default feeds the history requests,
        // unlocked rooms accept a message without prior setup, and public rooms can be listed.
        // Encryption is optional because the tls module is off.
        const QString config = QString(R"(
daemonize = false
pidfile = "%1/prosody.pid"
data_path = "%1/data"
plugin_paths = { "%2" }
log = { { levels = { min = "info" }, to = "file", filename = "%1/prosody.log" } }
interfaces = { "127.0.0.1" }
local_interfaces = { "127.0.0.1" }
c2s_ports = { %3 }
c2s_interfaces = { "127.0.0.1" }
http_ports = { %4 }
http_interfaces = { "127.0.0.1" }
https_ports = { }
http_paths = { websocket = "/__openfire/ws" }
authentication = "internal_plain"
storage = "internal"
c2s_require_encryption = false
modules_enabled = { "disco", "roster", "saslauth", "vcard", "mam", "ping", "http",
    "websocket", "velok_token" }
modules_disabled = { "s2s", "tls" }
archive_expires_after = "never"
default_archive_policy = true
VirtualHost "openfire.localhost"
velok_tokens = { %5 }
Component "conference.openfire.localhost" "muc"
modules_enabled = { "muc_mam" }
muc_room_locking = false
muc_room_default_persistent = true
muc_room_default_public = true
muc_log_by_default = true
muc_log_all_rooms = true
Component "search.openfire.localhost" "vjud"
vjud_mode = "all"
)")
                                   .arg(dir, modules)
                                   .arg(m_c2s)
                                   .arg(m_http)
                                   .arg(tokens);
        m_folder.write("prosody.cfg.lua", config.toUtf8());

        // The -F flag keeps Prosody in the foreground, so the process held here is the server
        // itself and terminating it stops the server.
        QStringList command { "prosody", "--config", dir + "/prosody.cfg.lua", "-F" };
        if (geteuid() == 0) {
            // Prosody refuses to run as root: its own account runs it, in a folder it owns.
            const passwd *pw = getpwnam("prosody");
            // A constructor cannot use ASSERT, which returns from the function, so the failure is
            // noted and the null entry is skipped by hand.
            EXPECT_NE(pw, nullptr) << "no prosody account";
            if (pw) {
                // Runs after the last file is written: anything created later would belong to
                // root.
                chown_tree(dir, pw->pw_uid, pw->pw_gid);
                // setpriv replaces itself with the command, so the process id stays the one that
                // the destructor signals.
                command = QStringList {
                    "setpriv", "--reuid=prosody", "--regid=prosody", "--init-groups", "--"
                } + command;
            }
        }
        m_process.setProcessChannelMode(QProcess::MergedChannels);
        // The list is passed by reference, so by the time start reads it takeFirst has already
        // removed the program name.
        m_process.start(command.takeFirst(), command);
        // A running process is not yet a listening one, so the HTTP port is polled too, with a new
        // socket for each attempt. If the process never starts, the polling is skipped.
        m_started = m_process.waitForStarted(5000)
            && test::wait_until(
                [&] {
                    QTcpSocket probe;
                    probe.connectToHost(QHostAddress::LocalHost, m_http);
                    return probe.waitForConnected(100);
                },
                15000);
    }
    // Asks politely first, and kills only after five seconds. The last wait collects a killed
    // process and returns at once if it had already ended.
    ~Prosody()
    {
        m_process.terminate();
        if (!m_process.waitForFinished(5000))
            m_process.kill();
        m_process.waitForFinished(2000);
    }
    bool started() const { return m_started; }
    std::string service_url() const
    {
        return "http://127.0.0.1:" + std::to_string(m_http) + "/__openfire/ws";
    }
    // Joins the log file with console output, where errors from before logging begins would show.
    // Reading drains the console part, so a second call returns only what came since.
    QString log()
    {
        return QString::fromUtf8(m_folder.read("prosody.log"))
            + QString::fromUtf8(m_process.readAll());
    }

private:
    // Changes the folder itself, then its entries, descending into subfolders. A failed chown
    // marks the test as failed but does not stop the walk.
    static void chown_tree(const QString &path, uid_t uid, gid_t gid)
    {
        if (chown(QFile::encodeName(path).constData(), uid, gid) != 0)
            ADD_FAILURE() << "chown " << path.toStdString();
        const QDir dir(path);
        // Hidden entries are included; leaving out "." and ".." keeps the recursion from looping
        // or climbing out of the folder.
        for (const QString &entry :
            dir.entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden)) {
            const QString child = dir.filePath(entry);
            if (QFileInfo(child).isDir())
                chown_tree(child, uid, gid);
            else if (chown(QFile::encodeName(child).constData(), uid, gid) != 0)
                ADD_FAILURE() << "chown " << child.toStdString();
        }
    }

    // Declared before the process, so it is destroyed after it.
    test::TempFolder m_folder;
    QProcess m_process;
    quint16 m_http = 0, m_c2s = 0;
    bool m_started = false;
};

// All tests share one server, so messages and cards left by one test are still there for the next.
// Tests therefore look for their own random text or the newest message.
class RealServer : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        // The account file is named after the first field, so the name inside the token has to
        // match it.
        users = { { "alice", "access-alice",
                      test::fake_jwt(R"({"preferred_username":"alice@openfire.localhost"})"),
                      "Alice", "Anderson" },
            { "bob", "access-bob",
                test::fake_jwt(R"({"preferred_username":"bob@openfire.localhost"})"), "Bob",
                "Brown" } };
        server = new Prosody(users);
    }
    static void TearDownTestSuite()
    {
        delete server;
        server = nullptr;
    }
    // The fatal check in SetUp keeps the test body from running without a server, and prints the
    // log.
    void SetUp() override { ASSERT_TRUE(server->started()) << server->log().toStdString(); }

    // Passes the access token, never the messenger token, so a login has to obtain the latter from
    // the server.
    static MessengerAccess access(const User &u)
    {
        return { "localhost", "hash", u.access_token, "Velok test", server->service_url() };
    }
    static core::Result<json> request(const User &u, std::string op, json args)
    {
        return run(run_messenger_request(access(u), std::move(op), std::move(args)));
    }
    // Search finds only people with a card: each user publishes one.
    static void publish_card(const User &u)
    {
        auto session = run(messenger_login(access(u)));
        ASSERT_TRUE(session.ok()) << session.error();
        auto card
            = XmlElement::make("iq")
                  .with_attr("type", "set")
                  .with_child(
                      XmlElement::make("vCard")
                          .with_attr("xmlns", "vcard-temp")
                          .with_child(XmlElement::make("FN").with_text(u.first + " " + u.last))
                          .with_child(XmlElement::make("N")
                                          .with_child(XmlElement::make("FAMILY").with_text(u.last))
                                          .with_child(XmlElement::make("GIVEN").with_text(u.first)))
                          .with_child(XmlElement::make("NICKNAME").with_text(u.name))
                          .with_child(XmlElement::make("EMAIL").with_child(
                              XmlElement::make("USERID").with_text(u.name + "@example.org"))));
        auto set = run(iq_request(*session->ws, std::move(card)));
        ASSERT_TRUE(set.ok()) << set.error();
    }

    static inline std::vector<User> users;
    static inline Prosody *server = nullptr;
};

} // namespace

TEST_F(RealServer, SignsInWithTheHandedOverToken)
{
    auto session = run(messenger_login(access(users[0])));
    ASSERT_TRUE(session.ok()) << session.error() << server->log().toStdString();
    EXPECT_EQ(session->user, "alice");
    EXPECT_EQ(session->domain, k_domain);
    // Only the start of the resource is compared, as the rest is not fixed.
    EXPECT_TRUE(session->jid.starts_with("alice@openfire.localhost/zarn-")) << session->jid;

    // A bearer the server does not know gets no token.
    auto stranger = access(users[0]);
    stranger.access_token = "access-nobody";
    // The refused login ends by running out of time, so the wait is cut to 1.5 seconds. The
    // setting is shared by the whole program and is reset below; the check between uses EXPECT so
    // that the reset is reached even on failure.
    messenger_timings().token = std::chrono::milliseconds(1500);
    EXPECT_EQ(run(messenger_login(stranger)).error(), "Мессенджер не отвечает");
    messenger_timings() = MessengerTimings {};
}

TEST_F(RealServer, SearchesPeople)
{
    publish_card(users[0]);
    // Bob's card gives the search something to leave out: "ali" matches Alice alone, hence exactly
    // one result.
    publish_card(users[1]);
    auto found = request(users[1], "people", { { "query", "ali" } });
    ASSERT_TRUE(found.ok()) << found.error();
    ASSERT_EQ(found->at("people").size(), 1u) << found->dump();
    EXPECT_EQ(found->at("people")[0].dump(),
        R"({"email":"alice@example.org","jid":"alice@openfire.localhost","job_title":"","name":"Alice Anderson"})");
    // This server takes "*" for too short a text: its error reaches the caller unchanged.
    EXPECT_EQ(request(users[1], "people", json::object()).error(),
        "Мессенджер: not-acceptable All fields were empty or too short");
}

TEST_F(RealServer, DirectMessageReachesTheOthersHistory)
{
    // The characters <, & and > check that escaping survives the round trip; the random part tells
    // this message from earlier ones in the archive.
    const std::string text = "hello Bob <&> " + random_id();
    auto sent
        = request(users[0], "send", { { "jid", "bob@openfire.localhost" }, { "text", text } });
    ASSERT_TRUE(sent.ok()) << sent.error();
    // Comparing the dumped text pins the order of the keys as well as their values.
    EXPECT_EQ(sent->dump(), R"({"sent":true,"to":"bob@openfire.localhost","group":false})");

    // Bob reads the conversation after the send has finished, so the message must come from the
    // server's archive. The newest message is last.
    auto page = request(users[1], "history", { { "jid", "alice@openfire.localhost" } });
    ASSERT_TRUE(page.ok()) << page.error();
    const json &messages = page->at("messages");
    ASSERT_FALSE(messages.empty()) << page->dump();
    EXPECT_EQ(messages.back()["text"], text);
    EXPECT_EQ(messages.back()["from"], "alice@openfire.localhost");
    EXPECT_FALSE(messages.back()["time"].get<std::string>().empty());
    // With a limit of 1 the sender gets the latest message, not the oldest. One's own messages
    // show "я" in place of an address.
    auto own
        = request(users[0], "history", { { "jid", "bob@openfire.localhost" }, { "limit", 1 } });
    ASSERT_TRUE(own.ok()) << own.error();
    ASSERT_EQ(own->at("messages").size(), 1u);
    EXPECT_EQ(own->at("messages")[0]["from"], "я");
    EXPECT_EQ(own->at("messages")[0]["text"], text);
}

TEST_F(RealServer, GroupMessageReachesTheRoomsHistory)
{
    // No step creates this room beforehand; sending to it brings it into being.
    const std::string room = "team@conference.openfire.localhost";
    const std::string text = "hello team " + random_id();
    auto sent = request(users[1], "send", { { "jid", room }, { "text", text } });
    ASSERT_TRUE(sent.ok()) << sent.error();
    // Unlike a direct message, a group one also reports confirmed.
    EXPECT_EQ(sent->dump(),
        R"({"sent":true,"to":"team@conference.openfire.localhost","group":true,"confirmed":true})");

    // Depends on the send above, which created the room; it stays listed because rooms are
    // persistent and public.
    auto groups = request(users[0], "groups", nullptr);
    ASSERT_TRUE(groups.ok()) << groups.error();
    EXPECT_NE(groups->dump().find(room), std::string::npos) << groups->dump();

    auto page = request(users[0], "history", { { "jid", room } });
    ASSERT_TRUE(page.ok()) << page.error();
    EXPECT_EQ(page->at("group"), true);
    const json &messages = page->at("messages");
    ASSERT_FALSE(messages.empty()) << page->dump();
    EXPECT_EQ(messages.back()["text"], text);
    // In a room the sender appears by nickname, not by full address as in a direct conversation.
    EXPECT_EQ(messages.back()["from"], "bob");
}

TEST_F(RealServer, ConversationIndexIsNotOffered)
{
    // This server keeps no conversation index: the list fails with its error reply.
    EXPECT_EQ(request(users[0], "chats", nullptr).error(), "Мессенджер: service-unavailable");
}
