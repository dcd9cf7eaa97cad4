// The HTTP client against loopback servers: raw ones that write their replies byte by byte as a
// test scripts them (so that the framing falls across reads wherever the test wants it), and
// the scripted fake for redirects, limits and ranges.
#include <QFile>
#include <QTcpServer>
#include <QThread>
#include <QTimer>
#include <qcoro/qcorotask.h>

#include <gtest/gtest.h>
#include <memory>
#include <optional>

#include "fakes/http_fake.h"
#include "fakes/test_server.h"
#include "fakes/tls_server.h"
#include "fakes/unaccepting_port.h"
#include "net/curl_api.h"
#include "net/fetch.h"
#include "net/transfer.h"
#include "support/temp_folder.h"

namespace velok::net {
namespace {

using test::HttpFake;
using test::wait_until;

// Answers one request with raw bytes in pieces, `gap_ms` apart, then closes (or aborts).
class RawServer
{
public:
    struct Script
    {
        // Written as they stand, heads and chunk framing included, so a script can be broken on
        // purpose.
        QList<QByteArray> pieces;
        int gap_ms = 20;
        // Drops the connection at the end where a plain close would otherwise follow.
        bool abort_at_end = false;
    };

    // With a certificate, the server speaks TLS.
    explicit RawServer(const Script &script, const test::TestCertificate *tls = nullptr)
        : m_server(0, tls)
    {
        // Serves whatever path is asked for. The script is copied, but the handler keeps `this`,
        // so the object must stay where it was built.
        m_server.otherwise([this, script](const test::TestServer::Request &) {
            test::TestServer::Reply reply;
            // Once a second request is on record no answer comes, so a client that quietly asked
            // again would run into its time limit and not pass on a second try.
            reply.never = m_server.requests().size() > 1;
            reply.framing = test::TestServer::Reply::Framing::raw;
            for (const QByteArray &piece : script.pieces)
                reply.pieces.append({ piece, reply.pieces.isEmpty() ? 0 : script.gap_ms });
            reply.pieces.append({ {}, script.gap_ms }); // the end comes a gap after the last
            reply.drop = script.abort_at_end;
            return reply;
        });
    }

    std::string url(const char *path = "/v1/x") const { return m_server.url(path).toStdString(); }
    // The first request as it stood on the wire. It is empty if none came, which tests use to show
    // that a server was not contacted.
    QByteArray request() const
    {
        return m_server.requests().isEmpty() ? QByteArray() : m_server.requests().front().wire;
    }

private:
    test::TestServer m_server;
};

// Everything one transfer signalled, in order.
struct Seen
{
    // Stays 0 as long as no head was signalled, which tells a failure before the head from one
    // after it.
    int status = 0;
    QList<QByteArray> pieces;
    // A count and not a flag, so that a second end would show.
    int ends = 0;
    Failure failure = Failure::none;
    QString detail;
    std::string url;
    bool finished() const { return ends > 0; }
    QByteArray body() const { return pieces.join(); }
};

// The handlers hold `seen` by reference for as long as the transfer lives, so it must stay in
// place while a signal can still come.
void watch(Transfer &t, Seen &seen)
{
    QObject::connect(&t, &Transfer::headReceived, [&seen](int status) { seen.status = status; });
    QObject::connect(
        &t, &Transfer::bodyPiece, [&seen](const QByteArray &p) { seen.pieces.append(p); });
    QObject::connect(&t, &Transfer::ended, [&t, &seen] {
        ++seen.ends;
        // Read at the moment of the signal. The URL is the one the transfer got to, which after
        // redirects differs from the one it was given.
        seen.failure = t.failure();
        seen.detail = t.failure_detail();
        seen.url = t.url().toString(QUrl::FullyEncoded).toStdString();
    });
}

Request request(const std::string &url, QByteArray method = "GET")
{
    Request r;
    r.method = std::move(method);
    r.url = QUrl(QString::fromStdString(url));
    r.redirects = Redirects::follow;
    // A POST always carries the two bytes "{}", which the tests look for as "Content-Length: 2"
    // and at the end of the request.
    if (r.method == "POST") {
        r.headers = { { "Content-Type", "application/json" } };
        r.body = "{}";
    }
    return r;
}

// Sets the URL alone and leaves the rest, the redirect rule included, at the defaults of
// `Request`; `request` above asks for redirects to be followed.
Request get(const QString &url)
{
    Request r;
    r.url = QUrl(url);
    return r;
}

// Takes one transfer from start to end and returns what it signalled. A function that returns a
// value cannot use ASSERT, so the checks here go on after a failure and the caller still gets a
// result.
Seen run(Request r)
{
    // Taken before the request is moved into the transfer; the messages below need it afterwards.
    const std::string url = r.url.toString().toStdString();
    Transfer t(std::move(r));
    Seen seen;
    watch(t, seen);
    EXPECT_TRUE(t.start().ok());
    EXPECT_FALSE(seen.finished()); // nothing is signalled from `start`
    EXPECT_TRUE(wait_until([&] { return seen.finished(); }, 10000)) << url;
    // A transfer started after the end runs its whole course on the same driver: whatever this
    // one still had to signal would have come before the witness ends.
    test::TestServer server;
    server.route("/witness", [](const test::TestServer::Request &) {
        return test::TestServer::Reply::text(200, "text/plain", "w");
    });
    Transfer witness(get(QString::fromLatin1(server.url("/witness"))));
    Seen witnessed;
    watch(witness, witnessed);
    EXPECT_TRUE(witness.start().ok());
    EXPECT_TRUE(wait_until([&] { return witnessed.finished(); }, 10000));
    EXPECT_EQ(witnessed.body(), "w");
    // Checked after the witness has ended, so a late second end of the first transfer would be
    // counted by now.
    EXPECT_EQ(seen.ends, 1) << url;
    return seen;
}

Seen run(const std::string &url, QByteArray method = "GET")
{
    return run(request(url, std::move(method)));
}

// One authority for every test here: test certificates all bear one name, and two trusted ones
// of one name would shadow each other.
const test::TestCertificate &trusted_certificate()
{
    // Built at the first call and kept for the life of the process, as the trust given to it also
    // holds for the whole process.
    static const test::TestCertificate cert = [] {
        test::TestCertificate made = test::make_test_certificate();
        test::trust_for_this_process(made.certificate);
        return made;
    }();
    return cert;
}

const QByteArray k_chunked_head = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";

// The process's first requests, made while libcurl is held back from loading: their thread
// goes on with its loop meanwhile, and the ones dropped or stopped before it is there never
// reach the server. Needs a process of its own (as every case gets under ctest).
TEST(Transfer, TheFirstRequestsWaitForLibcurlWithoutHoldingTheirThread)
{
    if (curl_loaded())
        GTEST_SKIP() << "libcurl was loaded by an earlier case of this process";
    test::TestServer server;
    server.route("/x", [](const test::TestServer::Request &) {
        return test::TestServer::Reply::text(200, "text/plain", "x");
    });
    const QString url = QString::fromLatin1(server.url("/x"));
    // Has to come before the first start, so that all three transfers find the library still
    // missing.
    hold_curl_load(true);
    // Owned by a pointer so that it can be destroyed while it waits. The next one is stopped but
    // stays alive, which is a different way out.
    auto dropped = std::make_unique<Transfer>(get(url));
    Transfer stopped(get(url));
    Transfer asked(get(url));
    Seen seen_dropped, seen_stopped, seen;
    watch(*dropped, seen_dropped);
    watch(stopped, seen_stopped);
    watch(asked, seen);
    for (Transfer *t : { dropped.get(), &stopped, &asked })
        ASSERT_TRUE(t->start().ok());
    bool turned = false;
    // Runs only when control returns to the event loop, so it shows that starting the three did
    // not block this thread.
    QTimer::singleShot(0, [&turned] { turned = true; });
    EXPECT_TRUE(wait_until([&] { return turned; }, 5000)) << "the loop stood still";
    // Confirms that the hold still stands, so the drop and the stop below really come before the
    // library is there.
    EXPECT_FALSE(curl_loaded());
    dropped.reset();
    stopped.stop();
    hold_curl_load(false);

    ASSERT_TRUE(wait_until([&] { return seen.finished(); }, 10000));
    EXPECT_EQ(seen.failure, Failure::none);
    EXPECT_EQ(seen.status, 200);
    EXPECT_EQ(seen.body(), "x");
    EXPECT_EQ(seen.ends, 1);
    // A later transfer on the same thread runs its whole course: by its end the two let go of
    // would have reached the server and signalled, had they gone on.
    EXPECT_EQ(run(get(url)).body(), "x");
    // The two are `asked` and the later `run`. The witness inside `run` asks a server of its own
    // and does not count here.
    EXPECT_EQ(server.requests().size(), 2);
    for (const Seen *s : { &seen_dropped, &seen_stopped }) {
        EXPECT_EQ(s->ends, 0);
        EXPECT_EQ(s->status, 0);
    }
}

TEST(Transfer, BodiesArriveWholeWhereverTheirFramingFallsAcrossReads)
{
    struct Case
    {
        const char *name;
        QList<QByteArray> pieces;
        QByteArray body;
    };
    // In the first row the size itself is split: "1" and "3" make hexadecimal 13, which is 19
    // bytes, the 6 of the three Cyrillic letters in UTF-8 plus the 13 of "0123456789abc". The
    // pieces are a gap apart so that they can reach the client in separate reads.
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
        EXPECT_EQ(seen.failure, Failure::none) << c.name << ": " << seen.detail.toStdString();
        EXPECT_EQ(seen.body(), c.body) << c.name;
        EXPECT_NE(seen.status, 0) << c.name;
        // A later head overwrites the status of an earlier one, so 100 here would mean that the
        // real head was never signalled.
        EXPECT_NE(seen.status, 100) << c.name;
    }
}

TEST(Transfer, ABodyThatBreaksOffOrIsMisframedFailsAfterItsHead)
{
    struct Case
    {
        const char *name;
        QList<QByteArray> pieces;
        bool abort;
        // What was decoded before the loss is still handed on, and the failure comes after it.
        QByteArray received;
    };
    // In the first row the size "a" announces 10 bytes, of which 5 arrive. In the last, "XY"
    // stands where the CRLF after the data is due.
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
        // The head had been signalled before the body went wrong, so the status stays known beside
        // the failure.
        EXPECT_EQ(seen.status, 200) << c.name;
        EXPECT_EQ(seen.failure, Failure::body) << c.name;
        EXPECT_FALSE(seen.detail.isEmpty()) << c.name;
        EXPECT_EQ(seen.body(), c.received) << c.name;
    }
    // Before the head, the same losses are failures to send.
    for (const QByteArray &before : { QByteArray(), QByteArray("HTTP/1.1 200 OK\r\nConte"),
             QByteArray("SSH-2.0-OpenSSH\r\n\r\n") }) {
        // Cut off after nothing, in the middle of a header line, or after a line that is not HTTP.
        // None of these gives a head, so the failure is `send` and not `body`.
        RawServer server({ { before }, 20, true });
        const Seen seen = run(server.url("/p?q=1"));
        EXPECT_EQ(seen.failure, Failure::send) << before.constData();
        EXPECT_EQ(seen.url, server.url("/p?q=1"));
        EXPECT_EQ(seen.status, 0);
    }
}

TEST(Transfer, TheRequestIsPlainHttp11WithCredentialsOnlyToTheFirstOrigin)
{
    // Two servers on two ports are two origins, though the host is the same.
    RawServer target({ { "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok" } });
    // A 307 keeps the method and the body, so the second server must see the POST again. The
    // escaped blank in the query has to arrive there unchanged.
    RawServer first({ { "HTTP/1.1 307 Moved\r\nLocation: "
        + QByteArray::fromStdString(target.url("/there?a=%20b"))
        + "\r\nContent-Length: 0\r\n\r\n" } });
    Request r = request(first.url("/v1/chat?x=1"), "POST");
    // An ordinary header, which goes along to the second origin; those given as credentials below
    // do not.
    r.headers.emplaceBack("Accept-Encoding", "identity");
    r.credentials = { { "Authorization", "Bearer sk-secret" }, { "Cookie", "s=1" } };
    const Seen seen = run(std::move(r));
    EXPECT_EQ(seen.body(), "ok");
    const QByteArray asked = first.request();
    EXPECT_TRUE(asked.startsWith("POST /v1/chat?x=1 HTTP/1.1\r\n")) << asked.constData();
    EXPECT_TRUE(asked.contains("\r\nAuthorization: Bearer sk-secret\r\n"));
    EXPECT_TRUE(asked.contains("\r\nCookie: s=1\r\n"));
    EXPECT_TRUE(asked.contains("\r\nAccept-Encoding: identity\r\n"));
    EXPECT_TRUE(asked.contains("\r\nContent-Length: 2\r\n"));
    EXPECT_TRUE(asked.endsWith("\r\n\r\n{}"));
    // With such a header a client may wait for a 100 reply before it sends the body, and this
    // script contains none.
    EXPECT_FALSE(asked.toLower().contains("expect:"));
    const QByteArray moved = target.request();
    EXPECT_TRUE(moved.startsWith("POST /there?a=%20b HTTP/1.1\r\n")) << moved.constData();
    EXPECT_FALSE(moved.toLower().contains("authorization"));
    EXPECT_FALSE(moved.toLower().contains("cookie"));
    EXPECT_TRUE(moved.contains("\r\nAccept-Encoding: identity\r\n"));
    EXPECT_TRUE(moved.endsWith("\r\n\r\n{}"));
}

TEST(Transfer, AStopFromAReceiverEndsEverySignal)
{
    // Runs once with a stop and once with the transfer destroyed, both from within its own signal.
    for (const bool remove : { false, true }) {
        RawServer server({ { k_chunked_head + "1\r\na\r\n", "1\r\nb\r\n", "0\r\n\r\n" } });
        auto t = std::make_unique<Transfer>(request(server.url()));
        Seen seen;
        watch(*t, seen);
        // Connected after `watch`, and slots run in the order of their connection, so the piece is
        // recorded before the transfer is stopped or gone. The pointer is captured by reference
        // because the reset has to clear the owner itself.
        QObject::connect(t.get(), &Transfer::bodyPiece, t.get(), [&t, remove] {
            if (remove)
                t.reset(); // deleted from inside its own signal
            else
                t->stop();
        });
        ASSERT_TRUE(t->start().ok());
        ASSERT_TRUE(wait_until([&] { return !seen.pieces.isEmpty(); }, 10000));
        // A transfer of the same script started after the stop runs its whole course, so by its
        // end the stopped one's server has long written the rest.
        RawServer again({ { k_chunked_head + "1\r\na\r\n", "1\r\nb\r\n", "0\r\n\r\n" } });
        Transfer witness(request(again.url()));
        Seen witnessed;
        watch(witness, witnessed);
        ASSERT_TRUE(witness.start().ok());
        ASSERT_TRUE(wait_until([&] { return witnessed.finished(); }, 10000));
        // Shows what the undisturbed script gives: two pieces and an end. Against that, one piece
        // and no end prove the stop.
        EXPECT_EQ(witnessed.pieces, (QList<QByteArray> { "a", "b" }));
        EXPECT_EQ(seen.pieces, QList<QByteArray> { "a" });
        EXPECT_EQ(seen.ends, 0);
    }
}

// A server that writes as fast as the socket drains: the client takes no more than its bound
// at a time, and while its receiver has it paused it reads nothing, so the server has to wait.
TEST(Transfer, APausedReceiverHoldsTheServerBackAndLosesNothing)
{
    // 64 MiB, far more than the buffers between the two ends are expected to take, so a reader
    // that stops has to be felt by the server.
    constexpr qint64 total = 64 * 1024 * 1024;
    test::TestServer server;
    auto written = std::make_shared<qint64>(0);
    server.route("/big", [written](const test::TestServer::Request &) {
        return test::TestServer::Reply::pattern(total, written);
    });
    Transfer t(request(server.url("/big").toStdString()));
    qint64 bytes = 0;
    qsizetype largest = 0;
    bool intact = true;
    bool paused_once = false;
    bool resumed = false;
    qint64 at_pause = 0;
    bool ended = false;
    QObject::connect(&t, &Transfer::bodyPiece, [&](const QByteArray &p) {
        // The place in the whole body is the count before this piece plus the offset in it, so the
        // count may be raised only after the loop.
        for (qsizetype i = 0; i < p.size(); i += 4093)
            intact = intact && p[i] == test::TestServer::Reply::pattern_byte(bytes + i);
        bytes += p.size();
        largest = std::max(largest, p.size());
        // Pauses once, after the first 8 MiB, and notes the count so that anything handed on
        // during the pause would show.
        if (!paused_once && bytes > 8 * 1024 * 1024) {
            paused_once = true;
            at_pause = bytes;
            t.pause();
        } else if (resumed && bytes % (1024 * 1024) < p.size()) {
            // A receiver that keeps pausing for a moment.
            t.pause();
            // Reached by a piece that crosses a whole MiB: with a piece of 16384 bytes and a count
            // 3000 past the mark, 3000 is less than 16384. The resume waits for the event loop and
            // does not run inside the signal; with the transfer as its context it is dropped if
            // the transfer is gone.
            QTimer::singleShot(0, &t, [&t] { t.resume(); });
        }
    });
    QObject::connect(&t, &Transfer::ended, [&] { ended = true; });
    ASSERT_TRUE(t.start().ok());
    ASSERT_TRUE(wait_until([&] { return paused_once; }, 30000));
    // The server writes until the connection's buffers are full, then has to wait.
    const bool server_waits
        = wait_until([&] { return server.held_back() || *written == total; }, 30000)
        && server.held_back();
    // Nothing more was handed on while paused, and the server stopped short of the end.
    EXPECT_TRUE(server_waits) << *written;
    // The wait above kept the event loop turning, so a piece that slipped past the pause would
    // have been counted by now.
    EXPECT_EQ(bytes, at_pause);
    EXPECT_LT(*written, total);
    // Set before the resume, so that the first piece handed on afterwards already falls under the
    // short pauses.
    resumed = true;
    t.resume();
    ASSERT_TRUE(wait_until([&] { return ended; }, 60000));
    EXPECT_EQ(t.failure(), Failure::none) << t.failure_detail().toStdString();
    EXPECT_EQ(bytes, total);
    EXPECT_TRUE(intact);
    EXPECT_LE(largest, Transfer::k_piece_limit);
}

TEST(Transfer, HttpsChecksTheCertificateAgainstTheTrustedAuthorities)
{
    const test::TestCertificate stranger = test::make_test_certificate();
    // Trusted before the first server is asked, so the stranger is refused even while another test
    // authority is accepted.
    const test::TestCertificate &trusted = trusted_certificate();
    {
        test::HttpsFileServer server(stranger, "/models", "nobody's");
        const Seen seen = run(server.url().toStdString());
        EXPECT_EQ(seen.failure, Failure::send);
        EXPECT_TRUE(seen.detail.startsWith("SSL handshake failed: ")) << seen.detail.toStdString();
        // The handshake fails before the request is sent, so the server has nothing to record.
        EXPECT_EQ(server.requests(), 0);
    }
    test::HttpsFileServer server(trusted, "/models", "{\"data\":[]}");
    const Seen seen = run(server.url().toStdString());
    EXPECT_EQ(seen.failure, Failure::none) << seen.detail.toStdString();
    EXPECT_EQ(seen.status, 200);
    EXPECT_EQ(seen.body(), "{\"data\":[]}");
}

TEST(Transfer, ARedirectFromHttpsNeverGoesToHttp)
{
    const test::TestCertificate &cert = trusted_certificate();
    RawServer plain({ { "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nno" } });
    const QByteArray location = QByteArray::fromStdString(plain.url("/down"));
    // This first hop speaks TLS with the trusted certificate, so the transfer gets as far as the
    // redirect and can fail on nothing but its target.
    RawServer secure(
        { { "HTTP/1.1 302 Found\r\nLocation: " + location + "\r\nContent-Length: 0\r\n\r\n" } },
        &cert);
    Request r = request(secure.url("/v1/models"));
    r.credentials = { { "Authorization", "Bearer sk-secret" } };
    const Seen seen = run(std::move(r));
    EXPECT_EQ(seen.failure, Failure::redirect);
    // The URL given is the target that was turned down, not the address that sent the redirect.
    EXPECT_EQ(seen.url, plain.url("/down"));
    EXPECT_TRUE(secure.request().contains("\r\nAuthorization: Bearer sk-secret\r\n"));
    EXPECT_TRUE(plain.request().isEmpty());
}

// The body lets a test tell a redirect that was returned as the answer from one that was followed.
HttpFake::Reply moved(int status, const QByteArray &to)
{
    return { status, { { "Location", to } }, "moved" };
}

TEST(Transfer, RedirectsFollowTheCallersRule)
{
    HttpFake site;
    HttpFake other;
    // Each hop points to the one below it, down to /hop0, so the number in the path is the number
    // of redirects: /hop10 takes ten and /hop11 eleven. The targets are relative and have to be
    // resolved against the current address.
    for (int i = 1; i <= 11; ++i)
        site.on("/hop" + QByteArray::number(i), [i](const HttpFake::Request &) {
            return moved(302, "/hop" + QByteArray::number(i - 1));
        });
    site.on("/hop0", [](const HttpFake::Request &) { return HttpFake::Reply { 200, {}, "end" }; });
    site.on("/away", [&](const HttpFake::Request &) { return moved(303, other.base() + "/land"); });
    // Answers with the method and the credential it got. "GET " with nothing after the blank
    // therefore means that the POST became a GET and the credential was left behind.
    other.on("/land", [](const HttpFake::Request &r) {
        return HttpFake::Reply { 200, {}, r.method + " " + r.header("authorization") };
    });
    const auto url = [&](const char *path) { return (site.base() + path).toStdString(); };
    struct Case
    {
        const char *name;
        std::string url;
        Redirects rule;
        // A chain that is too long ends with status 0: the heads of the redirects that were
        // followed are not signalled.
        int status;
        Failure failure;
        QByteArray body;
    };
    const QList<Case> cases = {
        { "not followed: the 3xx is the answer", url("/hop3"), Redirects::none, 302, Failure::none,
            "moved" },
        { "ten in a row", url("/hop10"), Redirects::follow, 200, Failure::none, "end" },
        { "eleven in a row", url("/hop11"), Redirects::follow, 0, Failure::redirect, "" },
        { "303 after a POST asks with GET, and the bearer stays home", url("/away"),
            Redirects::follow, 200, Failure::none, "GET " },
    };
    for (const Case &c : cases) {
        Request r = request(c.url, "POST");
        r.redirects = c.rule;
        r.credentials = { { "Authorization", "Bearer t" } };
        const Seen seen = run(std::move(r));
        EXPECT_EQ(seen.status, c.status) << c.name;
        EXPECT_EQ(seen.failure, c.failure) << c.name;
        EXPECT_EQ(seen.body(), c.body) << c.name;
    }
    // The chain of ten reached the end once; the chain of eleven was given up before it got there.
    EXPECT_EQ(site.requests("/hop0").size(), 1);
    EXPECT_EQ(site.requests("/hop11").size(), 1);
    // All ten hops stay on one origin, so the credential is still sent with the last.
    EXPECT_EQ(site.requests("/hop0").front().header("authorization"), "Bearer t");
}

TEST(Transfer, EachRedirectHopGetsTheHeadersTheCallerChoosesOrIsRefused)
{
    HttpFake site;
    HttpFake other;
    // The first redirect stays on the site and the second leaves it, so the hook is tried on both
    // kinds.
    site.on("/start", [&](const HttpFake::Request &) { return moved(302, "/next"); });
    site.on("/next", [&](const HttpFake::Request &) { return moved(307, other.base() + "/x"); });
    other.on("/x", [](const HttpFake::Request &) { return HttpFake::Reply { 200, {}, "x" }; });
    QList<QUrl> hops;
    Request r = request((site.base() + "/start").toStdString());
    r.headers = { { "Mark", "first" } };
    // Called before each hop with the resolved target and the headers about to be sent, which it
    // may replace. Its result says whether the hop is made.
    r.on_redirect = [&](const QUrl &to, Headers &headers) {
        hops.append(to);
        headers = { { "Mark", to.path().toUtf8() } };
        return true;
    };
    EXPECT_EQ(run(r).body(), "x");
    EXPECT_EQ(hops, (QList<QUrl> { QUrl(site.base() + "/next"), QUrl(other.base() + "/x") }));
    EXPECT_EQ(site.requests("/start").front().header("mark"), "first");
    EXPECT_EQ(site.requests("/next").front().header("mark"), "/next");
    EXPECT_EQ(other.requests("/x").front().header("mark"), "/x");

    // Forgets the requests of the first run, so that the count at the end covers the second alone.
    other.clear();
    // Both sites are on the loopback host, so the port tells them apart. The hop to /next is let
    // through and the one to the other site is not.
    r.on_redirect = [&](const QUrl &to, Headers &) { return to.port() == site.port(); };
    const Seen refused = run(r);
    // A hop the caller turns down is not an error: the redirect itself becomes the answer, with
    // its own status.
    EXPECT_EQ(refused.failure, Failure::none);
    EXPECT_EQ(refused.status, 307);
    EXPECT_EQ(other.count("/x"), 0);
}

TEST(Transfer, TheTimeLimitCoversTheWholeExchange)
{
    HttpFake site;
    site.on("/never", [](const HttpFake::Request &) {
        HttpFake::Reply reply;
        reply.never = true;
        return reply;
    });
    // Takes 250 ms here and 250 ms at the next address. Neither part exceeds the 400 ms given
    // below, but their 500 ms do, so a limit that began anew with each hop would let this pass.
    site.on("/slow", [](const HttpFake::Request &) {
        auto reply = moved(302, "/slower");
        reply.delay_ms = 250;
        return reply;
    });
    site.on("/slower", [](const HttpFake::Request &) {
        return HttpFake::Reply { 200, {}, "late", 250 };
    });
    for (const char *path : { "/never", "/slow" }) {
        Request r = request((site.base() + path).toStdString());
        r.limit = std::chrono::milliseconds(400);
        const Seen seen = run(std::move(r));
        EXPECT_EQ(seen.failure, Failure::timeout) << path;
        EXPECT_EQ(seen.detail, "operation timed out") << path;
    }
    Request r = request((site.base() + "/slow").toStdString());
    // The same two hops fit into this limit, which shows that it was the time and not the redirect
    // that failed them above.
    r.limit = std::chrono::milliseconds(3000);
    EXPECT_EQ(run(std::move(r)).body(), "late");

    // An idle limit counts only the silence: a trickle longer than it is fine.
    Request silent = request((site.base() + "/never").toStdString());
    silent.idle_limit = std::chrono::milliseconds(300);
    const Seen quiet = run(std::move(silent));
    EXPECT_EQ(quiet.failure, Failure::timeout);
    EXPECT_EQ(quiet.detail, "operation timed out");
    // The head and six letters make six gaps of 150 ms, 900 ms in all. That is more than twice the
    // idle limit of 400 ms, while no single gap comes near it.
    RawServer trickle(
        { { "HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\n", "a", "b", "c", "d", "e", "f" }, 150 });
    Request slow = request(trickle.url());
    slow.idle_limit = std::chrono::milliseconds(400);
    const Seen trickled = run(std::move(slow));
    EXPECT_EQ(trickled.failure, Failure::none);
    EXPECT_EQ(trickled.body(), "abcdef");
}

TEST(Transfer, TheConnectLimitCoversOnlyMakingTheConnection)
{
    test::UnacceptingPort port;
    ASSERT_TRUE(port.ready());
    Request never = request((port.base() + "/x").toStdString());
    never.connect_limit = std::chrono::milliseconds(300);
    const auto began = std::chrono::steady_clock::now();
    const Seen refused = run(std::move(never));
    EXPECT_EQ(refused.failure, Failure::timeout);
    EXPECT_EQ(refused.detail, "operation timed out");
    // Shows that the limit ended the attempt and not some longer wait of the system. The time
    // measured includes the witness transfer that `run` makes.
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(5));

    // A connection that is made may then take longer than the limit to be answered.
    HttpFake site;
    site.on("/late", [](const HttpFake::Request &) {
        // The answer comes after 700 ms, more than twice the connect limit of 300 ms, which no
        // longer counts once the connection is made.
        return HttpFake::Reply { 200, {}, "late", 700 };
    });
    Request slow = request((site.base() + "/late").toStdString());
    slow.connect_limit = std::chrono::milliseconds(300);
    const Seen answered = run(std::move(slow));
    EXPECT_EQ(answered.failure, Failure::none);
    EXPECT_EQ(answered.body(), "late");
}

TEST(Transfer, FailuresSayWhatHappened)
{
    QTcpServer probe; // a port that was free a moment ago and is closed again
    ASSERT_TRUE(probe.listen(QHostAddress::LocalHost, 0));
    const std::string closed = "http://127.0.0.1:" + std::to_string(probe.serverPort()) + "/";
    probe.close();
    const Seen refused = run(closed);
    EXPECT_EQ(refused.failure, Failure::send);
    EXPECT_EQ(refused.detail, "Connection refused");

    // An empty address, one without a scheme, a scheme other than HTTP and one without a host are
    // refused by `start` itself, so no signal has to be waited for.
    for (const char *bad : { "", "relative/path", "ftp://127.0.0.1/x", "http:///nohost" }) {
        Transfer t(request(bad));
        EXPECT_FALSE(t.start().ok()) << bad;
    }
}

TEST(Fetch, ReadsTheAnswerWholeWithinThePolicy)
{
    HttpFake site;
    site.on("/big", [](const HttpFake::Request &) {
        return HttpFake::Reply { 200, { { "X-Kind", "big" } }, QByteArray(100000, 'b') };
    });
    site.on("/missing", [](const HttpFake::Request &) {
        return HttpFake::Reply { 404, {}, "gone" };
    });
    // `waitFor` turns the event loop until the task is done, which lets a plain test function wait
    // for a coroutine.
    const Reply whole = QCoro::waitFor(fetch(get(site.base() + "/big")));
    EXPECT_EQ(whole.status, 200);
    EXPECT_EQ(whole.reason, "OK");
    // The server wrote the name as "X-Kind", so the lookup goes without regard to case.
    EXPECT_EQ(whole.header("x-kind"), "big");
    EXPECT_EQ(whole.body.size(), 100000);
    EXPECT_FALSE(whole.over_limit);

    // The body is cut to exactly the limit, even if the piece that crossed it was longer.
    // `received` counts what came in and so lies above 1000.
    const Reply cut = QCoro::waitFor(fetch(get(site.base() + "/big"), { 1000, {} }));
    EXPECT_EQ(cut.body, QByteArray(1000, 'b'));
    EXPECT_TRUE(cut.over_limit);
    EXPECT_GT(cut.received, 1000);

    // The predicate sees the status and the headers before any body is kept. As it says no to a
    // 404, the reply has its head and an empty body.
    const Reply refused = QCoro::waitFor(fetch(get(site.base() + "/missing"),
        { -1, [](int status, const Headers &) { return status == 200; } }));
    EXPECT_EQ(refused.status, 404);
    EXPECT_EQ(refused.reason, "Not Found");
    EXPECT_TRUE(refused.head_only);
    EXPECT_TRUE(refused.body.isEmpty());
}

TEST(Download, AFileThatHoldsTheStartIsContinuedWithARange)
{
    // The letters repeat every 26 bytes, and 12345 leaves a remainder of 21, so the missing part
    // begins with "v" and the body with "a". A part put in the wrong place therefore changes the
    // file.
    const QByteArray content = [] {
        QByteArray c;
        for (int i = 0; i < 50000; ++i)
            c += char('a' + i % 26);
        return c;
    }();
    enum class Ranges {
        honoured,
        ignored, // the whole body, 200
        misplaced, // a 206 of the body's start, its Content-Range saying so
        unplaced, // a 206 of the asked part, without a Content-Range
    };
    Ranges ranges = Ranges::honoured;
    HttpFake site;
    site.on("/file", [&](const HttpFake::Request &r) {
        const QByteArray range = r.header("range");
        if (ranges == Ranges::ignored || !range.startsWith("bytes="))
            return HttpFake::Reply { 200, {}, content };
        // From "bytes=12345-" the first 6 characters and the closing dash are taken off, which
        // leaves 12345.
        const qint64 asked = range.mid(6).chopped(1).toLongLong();
        const qint64 from = ranges == Ranges::misplaced ? 0 : asked;
        // The same length whether or not the part is misplaced: 50000 - 12345 = 37655. The size of
        // the result alone could not tell the two apart.
        const qint64 size = content.size() - asked;
        HttpFake::Reply part { 206, {}, content.mid(from, size) };
        // An honoured request gives "bytes 12345-49999/50000"; the end is the last byte sent,
        // hence the minus one. A misplaced part says truthfully that it begins at 0.
        if (ranges != Ranges::unplaced)
            part.headers.append({ "Content-Range",
                "bytes " + QByteArray::number(from) + '-' + QByteArray::number(from + size - 1)
                    + '/' + QByteArray::number(content.size()) });
        return part;
    });
    site.on("/missing", [](const HttpFake::Request &) {
        return HttpFake::Reply { 404, {}, "gone" };
    });
    test::TempFolder folder;
    const QString path = folder.file("part");
    const auto write = [&](const QByteArray &bytes) {
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(bytes);
    };
    // Returns a marker for a file that cannot be opened, so that a missing file is not taken for
    // an empty one.
    const auto read = [&] {
        QFile f(path);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("(none)");
    };
    struct Case
    {
        const char *name;
        QByteArray before;
        Ranges ranges;
        const char *path;
        // The status of the last answer. When a part is thrown away and the file is asked for
        // anew, that is 200 and not the 206 before it.
        int status;
        QByteArray after;
        QList<QByteArray> asked; // the range of each request, "" for none
    };
    // A part that cannot be placed costs a second request, this time without a range. A server
    // that ignores the range has already sent the whole body, so one request is enough there.
    const QList<Case> cases = {
        { "a fresh file", {}, Ranges::honoured, "/file", 200, content, { "" } },
        { "the start is there", content.left(12345), Ranges::honoured, "/file", 206, content,
            { "bytes=12345-" } },
        { "a server without ranges starts over", content.left(12345), Ranges::ignored, "/file", 200,
            content, { "bytes=12345-" } },
        // Appended, either part would give a file of the right size and the wrong content.
        { "a part from elsewhere starts over", content.left(12345), Ranges::misplaced, "/file", 200,
            content, { "bytes=12345-", "" } },
        { "a part that says not where it begins starts over", content.left(12345), Ranges::unplaced,
            "/file", 200, content, { "bytes=12345-", "" } },
        { "an error leaves the file", content.left(10), Ranges::honoured, "/missing", 404,
            content.left(10), { "bytes=10-" } },
    };
    for (const Case &c : cases) {
        QFile::remove(path);
        if (!c.before.isEmpty())
            write(c.before);
        ranges = c.ranges;
        // Drops the requests recorded for the last row; the routes stay in force.
        site.clear();
        QList<std::pair<qint64, qint64>> seen;
        const Reply reply = QCoro::waitFor(
            download(get(site.base() + c.path), path, [&](qint64 have, qint64 total) {
                seen.append({ have, total });
            }));
        EXPECT_EQ(reply.status, c.status) << c.name;
        EXPECT_EQ(reply.failure, Failure::none) << c.name;
        EXPECT_EQ(read(), c.after) << c.name;
        QList<QByteArray> asked;
        // A request without the header is noted as an empty value, which compares equal to the ""
        // in the table.
        for (const HttpFake::Request &r : site.requests(c.path))
            asked.append(r.has_header("range") ? r.header("range") : QByteArray());
        EXPECT_EQ(asked, c.asked) << c.name;
        if (c.status / 100 == 2) {
            ASSERT_FALSE(seen.isEmpty()) << c.name;
            // Progress is told in terms of the whole file: a continued download also ends at 50000
            // of 50000 and not at the 37655 bytes it fetched.
            EXPECT_EQ(seen.back(), std::make_pair(qint64(content.size()), qint64(content.size())))
                << c.name;
            // Continuing begins at the 12345 bytes already there, starting over begins at 0. A
            // first report of 12345 from a row that starts over would mean that the discarded part
            // had been counted.
            EXPECT_EQ(seen.front().first, c.status == 206 ? c.before.size() : 0) << c.name;
        } else {
            // The body of an error is not progress of the file, so nothing is reported for it.
            EXPECT_TRUE(seen.isEmpty()) << c.name;
        }
    }
}

TEST(Download, TheStartOfAPartIsReadFromItsContentRange)
{
    const std::pair<QByteArray, std::optional<qint64>> cases[] = {
        { "bytes 100-199/200", 100 },
        { "bytes 0-9/*", 0 },
        { " bytes 7-9/10 ", 7 },
        { "bytes */200", std::nullopt },
        { "bytes -5/200", std::nullopt },
        { "items 1-2/3", std::nullopt },
        { "bytes x-9/10", std::nullopt },
    };
    for (const auto &[value, start] : cases)
        EXPECT_EQ(content_range_start({ { "content-range", value } }), start) << value.constData();
    // Without the header there is no start, and the download above then treats the part as one it
    // cannot place.
    EXPECT_EQ(content_range_start({}), std::nullopt);
}

} // namespace
} // namespace velok::net
