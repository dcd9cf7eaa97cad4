// The agent's HTTP/1.1 transport against loopback servers that write their replies byte by byte
// as a test scripts them, so that the framing falls across reads wherever the test wants it.
#include <QPointer>
#include <QSslConfiguration>
#include <QSslServer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>
#include <QTimer>

#include <gtest/gtest.h>
#include <memory>
#include <optional>

#include "agent/http_call.h"
#include "fakes/tls_server.h"
#include "support/temp_folder.h"

namespace velok::agent {
namespace {

using test::wait_until;

// Answers one request with raw bytes in pieces, `gap_ms` apart, then closes (or aborts).
class RawServer : public QObject
{
public:
    // The pieces are the reply exactly as it goes on the wire, head and framing included; nothing
    // is added, so a script can be malformed on purpose.
    struct Script
    {
        QList<QByteArray> pieces;
        // The pause keeps neighbouring pieces from reaching the client in one read. It also stands
        // between the last piece and the close.
        int gap_ms = 20;
        bool abort_at_end = false;
    };

    // With a certificate, the server speaks TLS.
    explicit RawServer(Script script, const test::TestCertificate *tls = nullptr)
        : m_script(std::move(script))
        , m_tls(tls != nullptr)
    {
        if (tls) {
            // A QSslServer is a QTcpServer, so all the code after this branch serves both. Only
            // this pointer has the TLS settings, hence the separate variable.
            auto *server = new QSslServer(this);
            QSslConfiguration config = QSslConfiguration::defaultConfiguration();
            config.setLocalCertificate(tls->certificate);
            config.setPrivateKey(tls->key);
            server->setSslConfiguration(config);
            m_server = server;
        } else {
            m_server = new QTcpServer(this);
        }
        // Port 0 lets the system pick a free one; `url` reads it back from the server.
        m_server->listen(QHostAddress::LocalHost, 0);
        // This signal comes when the connection is in the queue. With TLS that is after the
        // handshake, whereas `newConnection` does not promise that the queue already holds it.
        connect(m_server, &QTcpServer::pendingConnectionAvailable, this, [this] {
            while (QTcpSocket *socket = m_server->nextPendingConnection()) {
                socket->setParent(this);
                // Without this, TCP may hold back a small piece until the one before it is
                // acknowledged and then send them joined.
                socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
                // The request may itself arrive in several reads. The buffer is shared with the
                // handler because it must outlive this loop body.
                auto buffer = std::make_shared<QByteArray>();
                connect(socket, &QTcpSocket::readyRead, this, [this, socket, buffer] {
                    *buffer += socket->readAll();
                    // The reply starts once the head is complete, and only the first request gets
                    // it: the flag covers the whole server, not one connection, so a test needs a
                    // new server for another reply.
                    if (!buffer->contains("\r\n\r\n") || m_answered)
                        return;
                    m_answered = true;
                    // A copy of what has arrived by this moment; later bytes are not added to it.
                    m_request = *buffer;
                    send(socket, 0);
                });
            }
        });
    }

    std::string url(const char *path = "/v1/x") const
    {
        return (m_tls ? "https://127.0.0.1:" : "http://127.0.0.1:")
            + std::to_string(m_server->serverPort()) + path;
    }
    // Empty as long as no complete request head has come, which lets a test show that a server was
    // not asked at all.
    const QByteArray &request() const { return m_request; }

private:
    // Writes piece `index` from a timer and then schedules the next one. With three pieces and a
    // gap of 20, the writes come at about 0, 20 and 40 ms, and the step with index 3 closes the
    // connection at 60.
    void send(QTcpSocket *socket, int index)
    {
        // The socket may be destroyed while the timer waits; the guard is then null and the script
        // simply ends.
        QPointer<QTcpSocket> guard(socket);
        QTimer::singleShot(index == 0 ? 0 : m_script.gap_ms, this, [this, guard, index] {
            if (!guard)
                return;
            if (index == m_script.pieces.size()) {
                // An abort drops the connection at once with anything unsent, while the normal
                // close sends the waiting bytes first.
                if (m_script.abort_at_end)
                    guard->abort();
                else
                    guard->disconnectFromHost();
                return;
            }
            guard->write(m_script.pieces[index]);
            // Hands the piece to the system now, so it does not wait in Qt's buffer to be joined
            // by the next one.
            guard->flush();
            send(guard, index + 1);
        });
    }

    QTcpServer *m_server = nullptr;
    Script m_script;
    bool m_tls = false;
    bool m_answered = false;
    QByteArray m_request;
};

// Everything one call signalled, in order.
struct Seen
{
    // Stays 0 when no head was reported, which is how the tests tell a failure before the head
    // from one after it.
    int status = 0;
    QList<QByteArray> pieces;
    // A count instead of a flag, so that an end signalled twice is noticed.
    int ends = 0;
    std::optional<HttpCall::Failure> failure;
    // Taken from the call inside the handler, because `run` returns these values after its call
    // has been destroyed.
    std::string failure_text;
    QString detail;
    bool finished() const { return ends > 0 || failure.has_value(); }
    QByteArray body() const { return pieces.join(); }
};

// The connections last as long as `call` and hold a reference to `seen`, so `seen` must stay in
// place for as long as the call can signal.
void watch(HttpCall &call, Seen &seen)
{
    QObject::connect(&call, &HttpCall::headReceived, [&seen](int status) { seen.status = status; });
    QObject::connect(
        &call, &HttpCall::bodyPiece, [&seen](const QByteArray &p) { seen.pieces.append(p); });
    QObject::connect(&call, &HttpCall::bodyEnded, [&seen] { ++seen.ends; });
    QObject::connect(&call, &HttpCall::failed, [&call, &seen](HttpCall::Failure kind) {
        seen.failure = kind;
        seen.failure_text = call.failure_text(kind);
        seen.detail = call.failure_detail();
    });
}

// The call has let go of its connection, the only source of its signals: nothing more can come.
bool let_go(const HttpCall &call)
{
    // A TLS socket is a QTcpSocket too, so this holds for both kinds of connection. It depends on
    // the call owning its socket as a child.
    return call.findChildren<QTcpSocket *>().isEmpty();
}

// Makes one call from start to end and gives all that it signalled. The method, address and bearer
// vary; the body is `{}` even for a GET.
Seen run(const std::string &url, QByteArray method = "GET", std::string bearer = {})
{
    HttpCall call({ std::move(method), url, std::move(bearer), "application/json", "{}" });
    Seen seen;
    watch(call, seen);
    EXPECT_TRUE(call.start().ok());
    EXPECT_FALSE(seen.finished()); // nothing is signalled from `start`
    EXPECT_TRUE(wait_until([&] { return seen.finished(); }, 10000)) << url;
    // Waiting on after the end or failure gives a stray second signal the time to be recorded, and
    // makes sure that none comes once `seen` is gone.
    EXPECT_TRUE(wait_until([&] { return let_go(call); }, 10000)) << url;
    return seen;
}

// One authority for every test here: test certificates all bear one name, and two trusted ones
// of one name would shadow each other.
const test::TestCertificate &trusted_certificate()
{
    // Built on first use and kept for the whole process, so the tests that need it can run in any
    // order or alone.
    static const test::TestCertificate cert = [] {
        test::TestCertificate made = test::make_test_certificate();
        test::trust_for_this_process(made.certificate);
        return made;
    }();
    return cert;
}

// Ends with the blank line, so chunks can be put straight behind it in the same piece.
const QByteArray k_chunked_head = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";

TEST(HttpCall, BodiesArriveWholeWhereverTheirFramingFallsAcrossReads)
{
    struct Case
    {
        const char *name;
        QList<QByteArray> pieces;
        QByteArray body;
    };
    // In the first case the size line is put together from "1", "3\r" and "\n": hex 13, which is
    // 19 bytes, 6 for "Жук" and 13 for "0123456789abc". Taking the "1" as a whole size would go
    // wrong at once. The `;ext=1` after the next size must be ignored. A 200 without length or
    // chunks ends when the connection closes, while a 204 has no body to wait for.
    const QList<Case> cases = {
        { "a chunk-size line, its CRLF and the data split apart",
            { "HTTP/1.1 200 OK\r\nTransfer-Enc", "oding: chunked\r\n\r\n", "1", "3\r", "\nЖ", "ук",
                "0123456789abc\r", "\n5;ext=1\r\nhello\r\n0\r\n", "\r\n" },
            "Жук0123456789abchello" },
        { "trailer fields after the last chunk",
            { k_chunked_head + "3\r\nabc\r\n0\r\nX-Trailer: 1\r\n", "\r\n" }, "abc" },
        { "several chunks in one read", { k_chunked_head + "2\r\nab\r\n2\r\ncd\r\n0\r\n\r\n" },
            "abcd" },
        { "an informational head before the real one",
            { "HTTP/1.1 100 Continue\r\n\r\n", "HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nab",
                "cdef" },
            "abcdef" },
        { "a length split across reads",
            { "HTTP/1.1 200 OK\r\nContent-Length: 11\r\n", "\r\nhello", " world" }, "hello world" },
        { "a body that ends with the connection", { "HTTP/1.1 200 OK\r\n\r\nuntil", " closed" },
            "until closed" },
        { "an empty body", { "HTTP/1.1 204 No Content\r\n\r\n" }, "" },
    };
    for (const Case &c : cases) {
        RawServer server({ c.pieces });
        const Seen seen = run(server.url());
        EXPECT_FALSE(seen.failure.has_value()) << c.name << ": " << seen.failure_text;
        // Exactly one end, also when the server closes the connection after a body that was
        // already complete.
        EXPECT_EQ(seen.ends, 1) << c.name;
        EXPECT_EQ(seen.body(), c.body) << c.name;
        EXPECT_NE(seen.status, 0) << c.name;
    }
}

// Once the head is in, a loss and bad framing are the same kind of failure. What was received
// before it is still delivered, and no end is signalled.
TEST(HttpCall, ABodyThatBreaksOffOrIsMisframedFailsAfterItsHead)
{
    struct Case
    {
        const char *name;
        QList<QByteArray> pieces;
        bool abort;
        QByteArray received;
    };
    // The size `a` is hex for 10 bytes, of which 5 come. Where a chunk size cannot be read nothing
    // is delivered, but a wrong byte after a chunk comes too late to hold back its `ab`.
    const QList<Case> cases = {
        { "a chunked body cut mid-chunk", { k_chunked_head + "a\r\n01234" }, true, "01234" },
        { "a chunked body closed before its last chunk", { k_chunked_head + "2\r\nab\r\n" }, false,
            "ab" },
        { "a length not reached", { "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc" }, false,
            "abc" },
        { "a chunk size that is no number", { k_chunked_head + "zz\r\nab\r\n0\r\n\r\n" }, false,
            "" },
        { "a chunk without its CRLF", { k_chunked_head + "2\r\nabXY3\r\n" }, false, "ab" },
    };
    for (const Case &c : cases) {
        RawServer server({ c.pieces, 20, c.abort });
        const Seen seen = run(server.url());
        // The head was sound in all these cases, so its status was reported before the body
        // failed.
        EXPECT_EQ(seen.status, 200) << c.name;
        ASSERT_TRUE(seen.failure.has_value()) << c.name;
        EXPECT_EQ(*seen.failure, HttpCall::Failure::body) << c.name;
        EXPECT_EQ(seen.failure_text, "error decoding response body") << c.name;
        EXPECT_EQ(seen.body(), c.received) << c.name;
        EXPECT_EQ(seen.ends, 0) << c.name;
    }
    // Before the head, the same losses are failures to send.
    for (const QByteArray &before : { QByteArray(), QByteArray("HTTP/1.1 200 OK\r\nConte"),
             QByteArray("SSH-2.0-OpenSSH\r\n\r\n") }) {
        // The three beginnings are no byte at all, a head cut in a field name, and a complete
        // first line that is not HTTP. None of them gives a usable head.
        RawServer server({ { before }, 20, true });
        // The path has a query so that the message is seen to name the whole address.
        const Seen seen = run(server.url("/p?q=1"));
        ASSERT_TRUE(seen.failure.has_value()) << before.constData();
        EXPECT_EQ(*seen.failure, HttpCall::Failure::send);
        EXPECT_EQ(
            seen.failure_text, "error sending request for url (" + server.url("/p?q=1") + ")");
        EXPECT_EQ(seen.status, 0);
    }
}

// A 307 keeps the method and the body, so the second server must see the same POST with `{}`. The
// two servers differ only in their port, and that is enough to make another origin, which must not
// get the key.
TEST(HttpCall, TheRequestIsPlainHttp11WithTheBearerOnlyToTheFirstOrigin)
{
    // Made before `first`, whose Location needs this server's port.
    RawServer target({ { "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok" } });
    RawServer first({ { "HTTP/1.1 307 Moved\r\nLocation: "
        + QByteArray::fromStdString(target.url("/there?a=%20b"))
        + "\r\nContent-Length: 0\r\n\r\n" } });
    const Seen seen = run(first.url("/v1/chat?x=1"), "POST", "sk-secret");
    EXPECT_EQ(seen.body(), "ok");
    EXPECT_EQ(seen.ends, 1);
    const QByteArray asked = first.request();
    EXPECT_TRUE(asked.startsWith("POST /v1/chat?x=1 HTTP/1.1\r\n")) << asked.constData();
    EXPECT_TRUE(asked.contains("\r\nAuthorization: Bearer sk-secret\r\n"));
    EXPECT_TRUE(asked.contains("\r\nAccept-Encoding: identity\r\n"));
    // The pattern ties the length to the blank line and the body behind it, so Content-Length has
    // to be the last header field.
    EXPECT_TRUE(asked.contains("\r\nContent-Length: 2\r\n\r\n{}"));
    const QByteArray moved = target.request();
    // The `%20` must go out as it was given, neither decoded nor escaped a second time.
    EXPECT_TRUE(moved.startsWith("POST /there?a=%20b HTTP/1.1\r\n")) << moved.constData();
    // Lower case for the search, since header names may be written in any case.
    EXPECT_FALSE(moved.toLower().contains("authorization"));
    EXPECT_TRUE(moved.endsWith("\r\n\r\n{}"));
}

TEST(HttpCall, AStopFromAReceiverEndsEverySignal)
{
    RawServer server({ { k_chunked_head + "1\r\na\r\n", "1\r\nb\r\n", "0\r\n\r\n" } });
    HttpCall call({ "GET", server.url(), {}, {}, {} });
    Seen seen;
    watch(call, seen);
    // Connected after `watch`, and receivers run in the order of their connection: `seen` has
    // recorded the piece before the call is stopped.
    QObject::connect(&call, &HttpCall::bodyPiece, &call, [&call] { call.stop(); });
    ASSERT_TRUE(call.start().ok());
    // Both conditions are needed: the piece shows that the call got as far as the body, and the
    // released connection that the two pieces still to be written cannot be signalled.
    ASSERT_TRUE(wait_until([&] { return !seen.pieces.isEmpty() && let_go(call); }, 10000));
    EXPECT_EQ(seen.pieces, QList<QByteArray> { "a" });
    EXPECT_EQ(seen.ends, 0);
    EXPECT_FALSE(seen.failure.has_value());
}

// A server that writes as fast as the socket drains: the client takes no more than its bound
// at a time, however slow its receiver.
TEST(HttpCall, ASlowReceiverGetsAFastBodyInBoundedPieces)
{
    constexpr qint64 total = 8 * 1024 * 1024;
    QTcpServer server;
    ASSERT_TRUE(server.listen(QHostAddress::LocalHost, 0));
    QObject::connect(&server, &QTcpServer::newConnection, [&] {
        QTcpSocket *socket = server.nextPendingConnection();
        // Shared because `top_up` is copied into two connections below, and both copies must go on
        // from one count.
        auto written = std::make_shared<qint64>(0);
        const QByteArray piece(256 * 1024, 'x');
        auto top_up = [socket, written, piece] {
            // Keeps refilling while less than 512 KiB wait in the socket, up to the total of 8
            // MiB, which makes 32 pieces. `bytesWritten` calls this again as the socket drains.
            while (socket->bytesToWrite() < 2 * piece.size() && *written < total) {
                socket->write(piece);
                *written += piece.size();
            }
            // Closes only when everything has been handed to the system.
            if (*written >= total && socket->bytesToWrite() == 0)
                socket->disconnectFromHost();
        };
        QObject::connect(socket, &QTcpSocket::readyRead, socket, [socket, top_up] {
            if (socket->readAll().contains("\r\n\r\n")) {
                socket->write(
                    "HTTP/1.1 200 OK\r\nContent-Length: " + QByteArray::number(total) + "\r\n\r\n");
                top_up();
            }
        });
        QObject::connect(socket, &QTcpSocket::bytesWritten, socket, top_up);
    });
    HttpCall call(
        { "GET", "http://127.0.0.1:" + std::to_string(server.serverPort()) + "/big", {}, {}, {} });
    Seen seen;
    // Only the sum and the largest piece are kept, so `watch`, which would store the whole body,
    // is not used here.
    qint64 bytes = 0;
    qsizetype largest = 0;
    QObject::connect(&call, &HttpCall::bodyPiece, [&](const QByteArray &p) {
        bytes += p.size();
        largest = std::max(largest, p.size());
        QThread::usleep(200); // a receiver slower than loopback
    });
    QObject::connect(&call, &HttpCall::bodyEnded, [&] { ++seen.ends; });
    QObject::connect(&call, &HttpCall::failed, [&](HttpCall::Failure f) { seen.failure = f; });
    ASSERT_TRUE(call.start().ok());
    ASSERT_TRUE(wait_until([&] { return seen.finished(); }, 60000));
    EXPECT_FALSE(seen.failure.has_value());
    // The bound must slow the body down without losing any of it.
    EXPECT_EQ(bytes, total);
    EXPECT_LE(largest, HttpCall::k_read_buffer);
}

TEST(HttpCall, HttpsChecksTheCertificateAgainstTheTrustedAuthorities)
{
    // Not given to `trust_for_this_process`, so it has the same name as the trusted one but no
    // authority behind it.
    const test::TestCertificate stranger = test::make_test_certificate();
    const test::TestCertificate &trusted = trusted_certificate();
    {
        test::HttpsFileServer server(stranger, "/models", "nobody's");
        const Seen seen = run(server.url().toStdString());
        ASSERT_TRUE(seen.failure.has_value());
        // A refused certificate is a failure to send, as no head has come yet; the reason is left
        // to the detail.
        EXPECT_EQ(*seen.failure, HttpCall::Failure::send);
        EXPECT_FALSE(seen.detail.isEmpty());
        // The handshake is given up before the request goes out, so a server with an unknown
        // certificate learns neither the path nor a key.
        EXPECT_EQ(server.requests(), 0);
    }
    test::HttpsFileServer server(trusted, "/models", "{\"data\":[]}");
    const Seen seen = run(server.url().toStdString());
    EXPECT_FALSE(seen.failure.has_value()) << seen.detail.toStdString();
    EXPECT_EQ(seen.status, 200);
    EXPECT_EQ(seen.body(), "{\"data\":[]}");
    EXPECT_EQ(seen.ends, 1);
}

// The redirect is refused as such, with a failure kind of its own, instead of being followed
// without the key.
TEST(HttpCall, ARedirectFromHttpsNeverGoesToHttp)
{
    const test::TestCertificate &cert = trusted_certificate();
    RawServer plain({ { "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nno" } });
    const QByteArray location = QByteArray::fromStdString(plain.url("/down"));
    RawServer secure(
        { { "HTTP/1.1 302 Found\r\nLocation: " + location + "\r\nContent-Length: 0\r\n\r\n" } },
        &cert);
    const Seen seen = run(secure.url("/v1/models"), "GET", "sk-secret");
    ASSERT_TRUE(seen.failure.has_value());
    EXPECT_EQ(*seen.failure, HttpCall::Failure::redirect);
    // The message names the address the redirect pointed to, not the one that was first asked.
    EXPECT_EQ(seen.failure_text, "error following redirect for url (" + plain.url("/down") + ")");
    EXPECT_TRUE(secure.request().contains("\r\nAuthorization: Bearer sk-secret\r\n"));
    // Not even a request without the bearer may reach the plain server.
    EXPECT_TRUE(plain.request().isEmpty());
}

} // namespace
} // namespace velok::agent
