#include <QTcpSocket>

#include <gtest/gtest.h>

#include "fakes/fake_studio_server.h"
#include "studio/studio_proxy.h"
#include "support/temp_folder.h"

using namespace velok;
using velok::test::FakeStudioServer;
using velok::test::wait_until;

namespace {

struct Reply
{
    QByteArray head;
    QByteArray body;
    bool closed = false;

    QByteArray header(const QByteArray &lower) const
    {
        for (const QByteArray &line : head.split('\n')) {
            const qsizetype colon = line.indexOf(':');
            if (colon > 0 && line.left(colon).trimmed().toLower() == lower)
                return line.mid(colon + 1).trimmed();
        }
        return {};
    }
    int count(const QByteArray &lower) const
    {
        int n = 0;
        for (const QByteArray &line : head.split('\n')) {
            const qsizetype colon = line.indexOf(':');
            n += colon > 0 && line.left(colon).trimmed().toLower() == lower;
        }
        return n;
    }
    int status() const { return head.mid(9, 3).toInt(); }
};

// Sends raw bytes and collects the answer until the connection closes or `done` holds.
class Client
{
public:
    explicit Client(quint16 port) { m_socket.connectToHost(QHostAddress::LocalHost, port); }
    void send(const QByteArray &bytes) { m_socket.write(bytes); }
    bool wait_for(const std::function<bool(const QByteArray &)> &done, int ms = 5000)
    {
        return wait_until(
                   [&] {
                       m_data += m_socket.readAll();
                       return done(m_data) || m_socket.state() == QAbstractSocket::UnconnectedState;
                   },
                   ms)
            && done(m_data);
    }
    Reply reply(bool head_only = false)
    {
        m_head_only = head_only;
        wait_until(
            [&] {
                m_data += m_socket.readAll();
                return m_socket.state() == QAbstractSocket::UnconnectedState || complete();
            },
            5000);
        m_data += m_socket.readAll();
        Reply r;
        const qsizetype end = m_data.indexOf("\r\n\r\n");
        r.head = m_data.left(end);
        r.body = m_data.mid(end + 4);
        r.closed = m_socket.state() == QAbstractSocket::UnconnectedState;
        return r;
    }
    const QByteArray &data() const { return m_data; }

private:
    bool complete() const
    {
        const qsizetype end = m_data.indexOf("\r\n\r\n");
        if (end < 0)
            return false;
        if (m_head_only)
            return true;
        const QByteArray head = m_data.left(end).toLower();
        const qsizetype at = head.indexOf("content-length:");
        if (at < 0)
            return head.contains("transfer-encoding: chunked") && m_data.endsWith("0\r\n\r\n");
        const qsizetype n
            = head.mid(at + 15, head.indexOf('\r', at) - at - 15).trimmed().toLongLong();
        return m_data.size() - end - 4 >= n;
    }

    QTcpSocket m_socket;
    QByteArray m_data;
    bool m_head_only = false;
};

class StudioProxyTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        auto started = studio::StudioProxy::start_studio_proxy(QString::fromUtf8(studio.url()));
        ASSERT_TRUE(started) << started.error();
        proxy = std::move(*started);
    }
    Reply get(const QByteArray &request)
    {
        Client c(proxy->port());
        c.send(request);
        return c.reply(request.startsWith("HEAD "));
    }
    QByteArray host() const { return "127.0.0.1:" + QByteArray::number(proxy->port()); }
    QByteArray origin() const { return "http://" + host(); }

    FakeStudioServer studio;
    std::unique_ptr<studio::StudioProxy> proxy;
};

} // namespace

TEST_F(StudioProxyTest, LookAndLogoAreServedHereWithoutTheStudio)
{
    Reply empty = get("GET /__velok/look.css?123 HTTP/1.1\r\nHost: " + host() + "\r\n\r\n");
    EXPECT_EQ(empty.status(), 200);
    EXPECT_EQ(empty.header("content-type"), "text/css; charset=utf-8");
    EXPECT_EQ(empty.header("cache-control"), "no-store");
    EXPECT_EQ(empty.body, "");

    proxy->set_look_css(":root{}\n");
    EXPECT_EQ(
        get("GET /__velok/look.css HTTP/1.1\r\nHost: " + host() + "\r\n\r\n").body, ":root{}\n");
    EXPECT_EQ(get("POST /__velok/logo.svg HTTP/1.1\r\nHost: " + host() + "\r\n\r\n")
                  .header("content-type"),
        "image/svg+xml");
    EXPECT_EQ(
        get("GET /favicon.png?x HTTP/1.1\r\nHost: " + host() + "\r\n\r\n").body.left(4), "<svg");
    EXPECT_EQ(
        get("GET /Sloth%20emojis/ HTTP/1.1\r\nHost: " + host() + "\r\n\r\n").body.left(4), "<svg");
    EXPECT_EQ(studio.requests().size(), 0);

    // Near misses go to the studio.
    for (const char *target : { "/__velok/look.cs", "/__velok/Look.css", "/favicon.ico" })
        EXPECT_EQ(
            get(QByteArray("GET ") + target + " HTTP/1.1\r\nHost: " + host() + "\r\n\r\n").status(),
            404)
            << target;
    EXPECT_EQ(get("HEAD /favicon.png HTTP/1.1\r\nHost: " + host() + "\r\n\r\n").status(), 404);
    EXPECT_EQ(studio.requests().size(), 4);
}

TEST_F(StudioProxyTest, TargetsThatAreNoPathAreRefused)
{
    for (const char *target : { "@evil.example/x", "http://127.0.0.1:1/", "*" }) {
        Reply r = get(QByteArray("GET ") + target + " HTTP/1.1\r\nHost: " + host() + "\r\n\r\n");
        EXPECT_EQ(r.status(), 400) << target;
        EXPECT_TRUE(r.closed);
    }
    EXPECT_EQ(studio.requests().size(), 0);
}

TEST_F(StudioProxyTest, OtherNamesOtherSitesAndAmbiguousBodiesAreRefused)
{
    const QByteArray both = "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n"
                            "0\r\n\r\nGET /echo/smuggled HTTP/1.1\r\n\r\n";
    const struct
    {
        QByteArray request;
        int status;
    } cases[] = {
        // A page that rebinds its own name to 127.0.0.1 sends that name.
        { "GET /echo HTTP/1.1\r\nHost: studio.attacker.example:" + QByteArray::number(proxy->port())
                + "\r\n\r\n",
            400 },
        { "GET /echo HTTP/1.1\r\nHost: localhost:" + QByteArray::number(proxy->port()) + "\r\n\r\n",
            400 },
        { "GET /__velok/look.css HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 400 },
        { "GET /echo HTTP/1.1\r\nHost: " + host() + "\r\nHost: evil.example\r\n\r\n", 400 },
        // A form on another site posts blind; a sandboxed frame's origin is "null".
        { "POST /echo HTTP/1.1\r\nHost: " + host()
                + "\r\nOrigin: http://127.0.0.1:1\r\nContent-Length: 1\r\n\r\nx",
            403 },
        { "POST /echo HTTP/1.1\r\nHost: " + host() + "\r\nOrigin: null\r\n\r\n", 403 },
        // An image or a script of another page asks without an Origin; its Fetch metadata or its
        // Referer tells where it comes from. Another port of 127.0.0.1 is another origin.
        { "GET /echo HTTP/1.1\r\nHost: " + host() + "\r\nSec-Fetch-Site: cross-site\r\n\r\n", 403 },
        { "GET /echo HTTP/1.1\r\nHost: " + host() + "\r\nSec-Fetch-Site: same-site\r\n\r\n", 403 },
        { "GET /echo HTTP/1.1\r\nHost: " + host() + "\r\nReferer: http://evil.example/\r\n\r\n",
            403 },
        { "GET /echo HTTP/1.1\r\nHost: " + host() + "\r\nReferer: " + origin()
                + ".evil.example/\r\n\r\n",
            403 },
        { "GET /echo HTTP/1.1\r\nHost: " + host() + "\r\nReferer: http://127.0.0.1:1/\r\n\r\n",
            403 },
        { "POST /echo HTTP/1.1\r\nHost: " + host() + "\r\n" + both, 400 },
        { "POST /echo HTTP/1.0\r\n" + both, 400 },
        // Every HTTP/1.1 request names its host; framing two readers could read two ways and
        // heads they could split two ways are not guessed at.
        { "GET /echo HTTP/1.1\r\n\r\n", 400 },
        { "POST /echo HTTP/1.1\r\nHost: " + host()
                + "\r\nContent-Length: 1\r\nContent-Length: 30\r\n\r\nx"
                  "GET /echo/smuggled HTTP/1.1\r\n\r\n",
            400 },
        { "POST /echo HTTP/1.1\r\nHost: " + host() + "\r\nContent-Length: 1, 30\r\n\r\nx", 400 },
        { "GET /echo HTTP/1.1\r\nHost: " + host() + "\r\nX-A: 1\r\n folded\r\n\r\n", 400 },
        { "GET /echo HTTP/1.1\r\nHost: " + host() + "\r\nX-A: 1\rX-B: 2\r\n\r\n", 400 },
        // Lines that end in a bare LF: a lenient reader sees a body of 33 bytes with a request
        // in it, a strict one a request without a body followed by another.
        { "POST /echo HTTP/1.1\nHost: " + host()
                + "\nContent-Length: 33\r\n\r\nGET /echo/smuggled HTTP/1.1\r\n\r\n",
            400 },
        { "POST /echo HTTP/1.1\r\nHost: " + host()
                + "\r\nTransfer-Encoding: chunked\r\n\r\n3\nabc\r\n0\r\n\r\n",
            400 },
    };
    for (const auto &c : cases) {
        Reply r = get(c.request);
        EXPECT_EQ(r.status(), c.status) << c.request.toStdString();
        EXPECT_TRUE(r.closed) << c.request.toStdString();
    }
    EXPECT_EQ(studio.requests().size(), 0);

    // The panel's own page posts with its own origin; an old client sends no Host at all.
    Reply own = get("POST /echo HTTP/1.1\r\nHost: " + host() + "\r\nOrigin: " + origin()
        + "\r\nContent-Length: 2\r\n\r\nhi");
    EXPECT_EQ(own.status(), 200);
    EXPECT_TRUE(own.body.endsWith("\n\nhi"));
    EXPECT_EQ(get("GET /echo HTTP/1.0\r\n\r\n").status(), 200);
    // Its own images, scripts and links, and the panel's own load.
    for (const QByteArray &own_request : { "GET /echo HTTP/1.1\r\nHost: " + host()
                 + "\r\nSec-Fetch-Site: same-origin\r\n" + "Referer: " + origin() + "/page\r\n\r\n",
             "GET /echo HTTP/1.1\r\nHost: " + host() + "\r\nSec-Fetch-Site: none\r\n\r\n",
             "GET /echo HTTP/1.1\r\nHost: " + host() + "\r\nReferer: " + origin() + "\r\n\r\n" })
        EXPECT_EQ(get(own_request).status(), 200) << own_request.toStdString();
    EXPECT_EQ(studio.requests().size(), 5);
}

TEST_F(StudioProxyTest, HeadersHostAndBodiesAsTheStudioSeesThem)
{
    Reply r = get("GET /echo?q=1 HTTP/1.0\r\nAccept-Encoding: gzip\r\nConnection: upgrade\r\n"
                  "Upgrade: websocket\r\nX-A: 1\r\nx-a: 2\r\n\r\n");
    EXPECT_EQ(r.status(), 200);
    ASSERT_EQ(studio.requests().size(), 1);
    const auto &seen = studio.requests().front();
    EXPECT_EQ(seen.target, "/echo?q=1");
    EXPECT_EQ(seen.header("host"), "127.0.0.1:" + QByteArray::number(proxy->port()));
    EXPECT_EQ(seen.header("accept-encoding"), "identity");
    EXPECT_FALSE(seen.header("connection"));
    EXPECT_FALSE(seen.header("upgrade"));
    std::vector<std::pair<QByteArray, QByteArray>> xs;
    for (const auto &h : seen.headers)
        if (h.first.toLower() == "x-a")
            xs.push_back(h);
    EXPECT_EQ(
        xs, (std::vector<std::pair<QByteArray, QByteArray>> { { "X-A", "1" }, { "x-a", "2" } }));
    EXPECT_TRUE(seen.body.isEmpty());

    // A chunked upload reaches the studio re-framed, its own Host kept.
    Client c(proxy->port());
    c.send("POST /echo HTTP/1.1\r\nhOsT: " + host()
        + "\r\nTransfer-Encoding: chunked\r\n\r\n"
          "3\r\nabc\r\n");
    c.send("2\r\nde\r\n0\r\n\r\n");
    const Reply posted = c.reply();
    ASSERT_EQ(studio.requests().size(), 2);
    EXPECT_EQ(studio.requests().back().body, "abcde");
    EXPECT_TRUE(studio.requests().back().chunked);
    EXPECT_EQ(studio.requests().back().headers.front(), std::pair(QByteArray("hOsT"), host()));
    EXPECT_TRUE(posted.body.endsWith("abcde"));
}

TEST_F(StudioProxyTest, HtmlAndScriptsAreRewrittenAtTheirLength)
{
    Reply page = get("GET /page.html HTTP/1.1\r\nHost: " + host() + "\r\n\r\n");
    EXPECT_EQ(page.body,
        "<html><script>if (window.__VKSTU__ || window.__VKSTU_IPC__) x.isVkStu = "
        "true;</script><p>__VKSTU_</p></html>");
    EXPECT_EQ(page.header("content-length"), QByteArray::number(page.body.size()));
    EXPECT_EQ(page.count("content-length"), 1);

    Reply script = get("GET /app.js HTTP/1.1\r\nHost: " + host() + "\r\n\r\n");
    EXPECT_EQ(script.body, "const isVkStu = '__VKSTU_' in window;");
    EXPECT_EQ(script.header("transfer-encoding"), "");

    Reply upper = get("GET /PAGE.html HTTP/1.1\r\nHost: " + host() + "\r\n\r\n");
    EXPECT_NE(upper.body.indexOf("__VELOK__"), -1);
}

TEST_F(StudioProxyTest, RedirectsCompressedBodiesAndAStudioThatIsGone)
{
    Reply moved = get("GET /redirect HTTP/1.1\r\nHost: " + host() + "\r\n\r\n");
    EXPECT_EQ(moved.status(), 302);
    EXPECT_EQ(moved.header("location"), origin() + "/next?a=1");
    EXPECT_EQ(get("GET /redirect-home HTTP/1.1\r\nHost: " + host() + "\r\n\r\n").header("location"),
        origin());
    EXPECT_EQ(
        get("GET /redirect-relative HTTP/1.1\r\nHost: " + host() + "\r\n\r\n").header("location"),
        "/next");

    Reply gz
        = get("GET /gzip.json HTTP/1.1\r\nHost: " + host() + "\r\nAccept-Encoding: gzip\r\n\r\n");
    EXPECT_EQ(gz.header("content-encoding"), "gzip");
    EXPECT_EQ(gz.body, QByteArray::fromHex("1f8b0800000000000003") + "__VELOK_\x01\x02");
    Reply gzjs = get("GET /gzip.js HTTP/1.1\r\nHost: " + host() + "\r\n\r\n");
    EXPECT_EQ(gzjs.body, QByteArray::fromHex("1f8b0800000000000003") + "__VKSTU_\x01\x02");

    QByteArray gone_url;
    {
        FakeStudioServer gone;
        gone_url = gone.url();
    }
    auto other = studio::StudioProxy::start_studio_proxy(QString::fromUtf8(gone_url));
    ASSERT_TRUE(other);
    Client c((*other)->port());
    c.send(
        "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + QByteArray::number((*other)->port()) + "\r\n\r\n");
    Reply down = c.reply();
    EXPECT_EQ(down.status(), 502);
    EXPECT_TRUE(down.body.startsWith("Студия недоступна: ")) << down.body.toStdString();
    EXPECT_EQ(down.header("content-type"), "");
    EXPECT_EQ(down.header("cache-control"), "");
}

TEST_F(StudioProxyTest, AnEventStreamArrivesEventByEvent)
{
    Client c(proxy->port());
    c.send("GET /events HTTP/1.1\r\nHost: " + host() + "\r\n\r\n");
    ASSERT_TRUE(c.wait_for([](const QByteArray &d) { return d.contains("data: one"); }));
    EXPECT_FALSE(c.data().contains("data: 2"));
    studio.send_next_event();
    ASSERT_TRUE(c.wait_for([](const QByteArray &d) { return d.contains("data: 2"); }));
    EXPECT_FALSE(c.data().contains("data: 3"));
    studio.send_next_event();
    const Reply r = c.reply();
    EXPECT_EQ(r.header("content-type"), "text/event-stream");
    EXPECT_TRUE(r.body.contains("data: 3"));
    EXPECT_TRUE(r.body.endsWith("0\r\n\r\n"));

    // The same connection serves the next request.
    Client keep(proxy->port());
    keep.send("GET /echo/1 HTTP/1.1\r\nHost: " + host()
        + "\r\n\r\nGET /echo/2 HTTP/1.1\r\nHost: " + host() + "\r\n\r\n");
    ASSERT_TRUE(keep.wait_for([](const QByteArray &d) { return d.contains("GET /echo/2"); }));
}

// A head that never comes whole closes its connection; so does an idle one. Connections past
// the bound are closed at once, and a place that frees up is taken again.
TEST(StudioProxyLimits, SlowHeadsIdleConnectionsAndTooManyOfThemAreClosed)
{
    FakeStudioServer studio;
    auto started
        = studio::StudioProxy::start_studio_proxy(QString::fromUtf8(studio.url()), { 300, 4 });
    ASSERT_TRUE(started) << started.error();
    const auto proxy = std::move(*started);
    const QByteArray host = "127.0.0.1:" + QByteArray::number(proxy->port());
    const auto closed = [](QTcpSocket &s) {
        return wait_until([&] {
            s.readAll();
            return s.state() == QAbstractSocket::UnconnectedState;
        });
    };

    QTcpSocket half;
    half.connectToHost(QHostAddress::LocalHost, proxy->port());
    ASSERT_TRUE(half.waitForConnected(5000));
    half.write("GET /echo HTTP/1.1\r\nHo");
    QTcpSocket idle;
    idle.connectToHost(QHostAddress::LocalHost, proxy->port());
    ASSERT_TRUE(idle.waitForConnected(5000));
    EXPECT_TRUE(closed(half));
    EXPECT_TRUE(closed(idle));
    ASSERT_TRUE(wait_until([&] { return proxy->connections() == 0; }));

    // A keep-alive connection after its answer waits no longer for the next head.
    QTcpSocket kept;
    kept.connectToHost(QHostAddress::LocalHost, proxy->port());
    ASSERT_TRUE(kept.waitForConnected(5000));
    kept.write("GET /echo HTTP/1.1\r\nHost: " + host + "\r\n\r\n");
    QByteArray answer;
    ASSERT_TRUE(wait_until([&] {
        answer += kept.readAll();
        return answer.startsWith("HTTP/1.1 200");
    }));
    EXPECT_TRUE(closed(kept));
}

TEST(StudioProxyLimits, ConnectionsPastTheBoundAreClosedAtOnce)
{
    FakeStudioServer studio;
    auto started
        = studio::StudioProxy::start_studio_proxy(QString::fromUtf8(studio.url()), { 60'000, 4 });
    ASSERT_TRUE(started) << started.error();
    const auto proxy = std::move(*started);
    std::vector<std::unique_ptr<QTcpSocket>> held;
    for (int i = 0; i < 4; ++i) {
        held.push_back(std::make_unique<QTcpSocket>());
        held.back()->connectToHost(QHostAddress::LocalHost, proxy->port());
        ASSERT_TRUE(held.back()->waitForConnected(5000));
    }
    ASSERT_TRUE(wait_until([&] { return proxy->connections() == 4; }));
    QTcpSocket extra;
    extra.connectToHost(QHostAddress::LocalHost, proxy->port());
    EXPECT_TRUE(wait_until([&] {
        extra.readAll();
        return extra.state() == QAbstractSocket::UnconnectedState;
    }));
    EXPECT_EQ(proxy->connections(), 4);
    // One of them goes: a new one is served.
    held.front()->abort();
    ASSERT_TRUE(wait_until([&] { return proxy->connections() == 3; }));
    Client c(proxy->port());
    c.send("GET /echo HTTP/1.1\r\nHost: 127.0.0.1:" + QByteArray::number(proxy->port())
        + "\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(c.reply().status(), 200);
}
