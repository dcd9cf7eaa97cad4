// The tests' one HTTP server against a raw socket, so that what it reads and writes is seen on
// the wire.
#include <QTcpSocket>

#include <gtest/gtest.h>
#include <memory>

#include "fakes/test_server.h"
#include "support/temp_folder.h"

namespace velok::test {
namespace {

using Reply = TestServer::Reply;

// A client that shows the bytes of a connection as they came. The socket works through the event
// loop, so nothing is sent or received until one of the waiting methods turns it.
class Wire
{
public:
    // Returns before the connection is made. Bytes given to `send` meanwhile are kept by the
    // socket and go out once it is connected.
    explicit Wire(quint16 port) { m_socket.connectToHost(QHostAddress::LocalHost, port); }
    void send(const QByteArray &bytes) { m_socket.write(bytes); }
    // Reads until `done` holds for what came, or the connection closed.
    QByteArray until(const std::function<bool(const QByteArray &)> &done, int ms = 5000)
    {
        wait_until(
            [&] {
                // The condition is asked about everything received since the connection began, not
                // just about the new bytes, so a second wait on the same connection can test how
                // the whole stream ends.
                m_data += m_socket.readAll();
                return done(m_data) || m_socket.state() == QAbstractSocket::UnconnectedState;
            },
            ms);
        // Picks up what came after the last check. The data is returned after a timeout too, so
        // callers have to test the content and not the mere return.
        m_data += m_socket.readAll();
        return m_data;
    }
    // With a condition that is never met, the wait ends at the close or after the default 5
    // seconds.
    QByteArray until_closed()
    {
        return until([](const QByteArray &) { return false; });
    }
    bool closed() const { return m_socket.state() == QAbstractSocket::UnconnectedState; }
    QTcpSocket &socket() { return m_socket; }

private:
    QTcpSocket m_socket;
    QByteArray m_data;
};

// Repeats method, target and body, so that a reply shows which request it belongs to. The
// connection is kept open because further requests are already waiting on it.
Reply echo(const TestServer::Request &r)
{
    Reply reply = Reply::text(200, "text/plain", r.method + " " + r.target + " " + r.body);
    reply.close = false;
    return reply;
}

TEST(TestServer, ReadsPipelinedRequestsInOrderAndRefusesWhatItCannotFrame)
{
    TestServer server;
    server.route("/a", echo);
    server.route("/b", echo);
    Wire wire(server.port());
    const QByteArray chunked
        = "POST /a?x=1 HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n"
          "3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n";
    // Three requests leave in one write, so the server has to find the end of a chunked and of a
    // sized body to see where the next one starts.
    wire.send(chunked + "PUT /b HTTP/1.1\r\nHost: h\r\nContent-Length: 2\r\n\r\nxy"
        + "GET /c HTTP/1.1\r\nHost: h\r\n\r\n");
    // No route serves /c, so its 404 is the last of the three answers; once its text is there, the
    // other two must be as well.
    const QByteArray got = wire.until([](const QByteArray &d) { return d.contains("not here"); });
    const qsizetype first = got.indexOf("POST /a?x=1 abcde");
    const qsizetype second = got.indexOf("PUT /b xy");
    EXPECT_GE(first, 0) << got.toStdString();
    EXPECT_GT(second, first) << got.toStdString();
    EXPECT_GT(got.indexOf("HTTP/1.1 404 Not Found"), second) << got.toStdString();
    // The request without a route is recorded too.
    ASSERT_EQ(server.requests().size(), 3);
    const TestServer::Request &r = server.requests().front();
    EXPECT_EQ(r.path, "/a");
    EXPECT_EQ(r.query, "x=1");
    EXPECT_TRUE(r.chunked);
    EXPECT_EQ(r.body, "abcde");
    // The raw bytes end with this request's last chunk, although the next request came right
    // behind it.
    EXPECT_EQ(r.wire, chunked);
    EXPECT_EQ(r.header("transfer-encoding"), "chunked");
    EXPECT_EQ(server.count("/b"), 1);
    // Not strictly less, as requests that arrive in one read may bear the same time.
    EXPECT_LE(server.requests()[0].arrived_ns, server.requests()[1].arrived_ns);

    // The program's own parser decides: no Host, or two lengths, is a 400 and the end.
    for (const QByteArray &bad : { QByteArray("GET /a HTTP/1.1\r\n\r\n"),
             QByteArray("POST /a HTTP/1.1\r\nHost: h\r\nContent-Length: 1\r\nContent-Length: 2"
                        "\r\n\r\nab") }) {
        Wire refused(server.port());
        refused.send(bad);
        EXPECT_TRUE(refused.until_closed().startsWith("HTTP/1.1 400 Bad Request\r\n"))
            << bad.toStdString();
    }
    // Refused requests leave no record.
    EXPECT_EQ(server.requests().size(), 3);
}

TEST(TestServer, TimedHeldOpenAndBrokenReplies)
{
    TestServer server;
    Reply timed;
    timed.framing = Reply::Framing::chunked;
    // The number is the wait in milliseconds before its piece. From the first to the third that
    // makes 60 + 60 = 120 ms, the 120'000'000 ns demanded below.
    timed.pieces = { { "one", 0 }, { "two", 60 }, { "three", 60 } };
    server.route("/timed", [&](const TestServer::Request &) { return timed; });
    Reply held = Reply::text(200, {}, "late");
    held.hold = true;
    server.route("/held", [&](const TestServer::Request &) { return held; });
    Reply open;
    open.framing = Reply::Framing::chunked;
    open.pieces = { { "first", 0 } };
    // Leaves the body without its last chunk, so that `push` can still add to it.
    open.open = true;
    server.route("/open", [&](const TestServer::Request &) { return open; });
    Reply cut;
    // Announces 100 bytes, of which the 4 of "part" are written before the connection is dropped.
    cut.length = 100;
    cut.pieces = { { "part", 0 } };
    cut.drop = true;
    server.route("/cut", [&](const TestServer::Request &) { return cut; });

    Wire w(server.port());
    w.send("GET /timed HTTP/1.1\r\nHost: h\r\n\r\n");
    const QByteArray body = w.until_closed();
    EXPECT_TRUE(body.contains("Transfer-Encoding: chunked\r\n"));
    EXPECT_TRUE(body.endsWith("\r\n\r\n3\r\none\r\n3\r\ntwo\r\n5\r\nthree\r\n0\r\n\r\n"))
        << body.toStdString();
    ASSERT_EQ(server.piece_times().size(), 3);
    EXPECT_GE(server.piece_times()[2] - server.piece_times()[0], 120'000'000);

    Wire h(server.port());
    h.send("GET /held HTTP/1.1\r\nHost: h\r\n\r\n");
    // Once the request is known to have arrived, the silence checked next is due to the hold and
    // not to a slow connection.
    ASSERT_TRUE(wait_until([&] { return server.count("/held") == 1; }));
    EXPECT_TRUE(h.until([](const QByteArray &d) { return !d.isEmpty(); }, 200).isEmpty());
    server.release_held();
    EXPECT_TRUE(h.until_closed().endsWith("\r\n\r\nlate"));

    Wire o(server.port());
    o.send("GET /open HTTP/1.1\r\nHost: h\r\n\r\n");
    EXPECT_TRUE(o.until([](const QByteArray &d) {
                     return d.endsWith("5\r\nfirst\r\n");
                 }).endsWith("5\r\nfirst\r\n"));
    server.push("more");
    EXPECT_TRUE(o.until([](const QByteArray &d) {
                     return d.endsWith("4\r\nmore\r\n");
                 }).endsWith("4\r\nmore\r\n"));
    EXPECT_FALSE(o.closed());
    // The second argument ends the reply: the last chunk follows and the connection closes.
    server.push("end", true);
    EXPECT_TRUE(o.until_closed().endsWith("3\r\nend\r\n0\r\n\r\n"));

    Wire c(server.port());
    c.send("GET /cut HTTP/1.1\r\nHost: h\r\n\r\n");
    const QByteArray broken = c.until_closed();
    EXPECT_TRUE(broken.contains("Content-Length: 100\r\n"));
    EXPECT_TRUE(broken.endsWith("\r\n\r\npart"));
    EXPECT_TRUE(c.closed());
}

TEST(TestServer, AMadeBodyWaitsForAReaderThatStopped)
{
    constexpr qint64 total = 64 * 1024 * 1024;
    TestServer server;
    auto made = std::make_shared<qint64>(0);
    server.route(
        "/big", [made](const TestServer::Request &) { return Reply::pattern(total, made); });
    Wire w(server.port());
    // Without a bound the socket would go on taking bytes into its own memory while the loop
    // turns, and the server would never be held back.
    w.socket().setReadBufferSize(64 * 1024);
    w.send("GET /big HTTP/1.1\r\nHost: h\r\n\r\n");
    // Not read: the buffers fill and the server is held back, short of the end.
    ASSERT_TRUE(wait_until([&] { return *made > 0; }));
    ASSERT_TRUE(wait_until([&] { return server.held_back(); }, 20000)) << *made;
    EXPECT_LT(*made, total / 2);

    // Read, every byte arrives in its place.
    w.socket().setReadBufferSize(0);
    // This buffer is emptied after each pass, while `body` keeps count. It is -1 until the blank
    // line after the head has been found, and the head is then cut off.
    QByteArray got;
    qint64 body = -1;
    bool intact = true;
    wait_until(
        [&] {
            got += w.socket().readAll();
            if (body < 0 && got.contains("\r\n\r\n")) {
                body = 0;
                got.remove(0, got.indexOf("\r\n\r\n") + 4);
            }
            if (body >= 0) {
                // A sample of each read, compared by its place in the whole body, `body + i`. The
                // total alone would not show bytes that arrived out of place.
                for (qsizetype i = 0; i < got.size(); i += 997)
                    intact = intact && got[i] == Reply::pattern_byte(body + i);
                body += got.size();
                got.clear();
            }
            return body >= total;
        },
        30000);
    EXPECT_EQ(body, total);
    EXPECT_TRUE(intact);
    EXPECT_FALSE(server.held_back());
}

} // namespace
} // namespace velok::test
