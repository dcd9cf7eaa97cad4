#include <QTcpServer>
#include <QTcpSocket>

#include <gtest/gtest.h>

#include "fakes/fake_studio_server.h"
#include "fakes/test_server.h"
#include "studio/proxy_rules.h"
#include "studio/studio_proxy.h"
#include "support/temp_folder.h"

using namespace velok;
using velok::test::FakeStudioServer;
using velok::test::TestServer;
using velok::test::wait_until;

namespace {

// The request as the program's panel sends it: with the proxy's key after the request line.
QByteArray with_key(const QByteArray &request, const QByteArray &key)
{
    const qsizetype line_end = request.indexOf("\r\n") + 2;
    return request.left(line_end) + studio::k_panel_key_header + ": " + key + "\r\n"
        + request.mid(line_end);
}

QByteArray host_of(const studio::StudioProxy &proxy)
{
    return "127.0.0.1:" + QByteArray::number(proxy.port());
}

bool closed(QTcpSocket &s, int ms = 5000)
{
    return wait_until(
        [&] {
            s.readAll();
            return s.state() == QAbstractSocket::UnconnectedState;
        },
        ms);
}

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
        // An answer that says the connection closes is followed by the close, which may come a
        // moment after the answer's last byte.
        const qsizetype end = m_data.indexOf("\r\n\r\n");
        if (m_data.left(end).toLower().contains("\r\nconnection: close"))
            wait_until([&] {
                m_data += m_socket.readAll();
                return m_socket.state() == QAbstractSocket::UnconnectedState;
            });
        m_data += m_socket.readAll();
        Reply r;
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
    // Sends as the panel does, with the key; `get_as_page` as any other client.
    Reply get(const QByteArray &request) { return get_as_page(keyed(request)); }
    Reply get_as_page(const QByteArray &request)
    {
        Client c(proxy->port());
        c.send(request);
        return c.reply(request.startsWith("HEAD "));
    }
    QByteArray keyed(const QByteArray &request) const
    {
        return with_key(request, proxy->panel_key());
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
        // An empty length beside a valid one is no length: a reader that skipped it would take
        // the request that follows for a body.
        { "POST /echo HTTP/1.1\r\nHost: " + host()
                + "\r\nContent-Length: \r\nContent-Length: 5\r\n\r\nxxxxx"
                  "GET /echo/smuggled HTTP/1.1\r\n\r\n",
            400 },
        { "POST /echo HTTP/1.1\r\nHost: " + host() + "\r\nContent-Length: ,5\r\n\r\nxxxxx", 400 },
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

// A tab that a page had the program open (a link to a new window, a middle click, a redirect
// that lands here) asks as the user's own load: no Origin, no Referer, "Sec-Fetch-Site: none".
// Only the panel's key, of this run and of this proxy, lets a request through, and answers that
// the engine keeps are kept for requests with it.
TEST_F(StudioProxyTest, OnlyThePanelsKeyOpensTheStudio)
{
    const QByteArray opened_tab = "GET / HTTP/1.1\r\nHost: " + host()
        + "\r\nSec-Fetch-Site: none\r\nSec-Fetch-Mode: navigate\r\nSec-Fetch-User: ?1\r\n"
          "Sec-Fetch-Dest: document\r\n\r\n";
    auto other = studio::StudioProxy::start_studio_proxy(QString::fromUtf8(studio.url()));
    ASSERT_TRUE(other);
    ASSERT_NE((*other)->panel_key(), proxy->panel_key());
    const QByteArray requests[] = {
        opened_tab,
        with_key(opened_tab, ""),
        with_key(opened_tab, proxy->panel_key().left(proxy->panel_key().size() - 1)),
        with_key(opened_tab, proxy->panel_key().toUpper()),
        with_key(opened_tab, (*other)->panel_key()),
        // A script that tried to send the key itself is asked about it first.
        "OPTIONS /echo HTTP/1.1\r\nHost: " + host() + "\r\nOrigin: " + origin()
            + "\r\nAccess-Control-Request-Method: GET\r\n"
              "Access-Control-Request-Headers: velok-panel-key\r\n\r\n",
        "GET /__velok/look.css HTTP/1.1\r\nHost: " + host() + "\r\n\r\n",
    };
    for (const QByteArray &request : requests) {
        const Reply r = get_as_page(request);
        EXPECT_EQ(r.status(), 403) << request.toStdString();
        EXPECT_TRUE(r.closed) << request.toStdString();
    }
    EXPECT_EQ(studio.requests().size(), 0);

    const Reply own = get(opened_tab);
    EXPECT_EQ(own.status(), 200);
    EXPECT_EQ(own.header("vary"), "Velok-Panel-Key");
    ASSERT_EQ(studio.requests().size(), 1);
    EXPECT_FALSE(studio.requests().front().header("velok-panel-key"));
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
    c.send(keyed("POST /echo HTTP/1.1\r\nhOsT: " + host()
        + "\r\nTransfer-Encoding: chunked\r\n\r\n"
          "3\r\nabc\r\n"));
    c.send("2\r\nde\r\n0\r\n\r\n");
    const Reply posted = c.reply();
    ASSERT_EQ(studio.requests().size(), 2);
    EXPECT_EQ(studio.requests().back().body, "abcde");
    EXPECT_TRUE(studio.requests().back().chunked);
    EXPECT_EQ(studio.requests().back().headers.front(), std::pair(QByteArray("hOsT"), host()));
    // The panel's key stays here.
    for (const auto &request : studio.requests())
        EXPECT_FALSE(request.header("velok-panel-key")) << request.target.toStdString();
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
    c.send(with_key(
        "GET / HTTP/1.1\r\nHost: " + host_of(**other) + "\r\n\r\n", (*other)->panel_key()));
    Reply down = c.reply();
    EXPECT_EQ(down.status(), 502);
    EXPECT_TRUE(down.body.startsWith("Студия недоступна: ")) << down.body.toStdString();
    EXPECT_EQ(down.header("content-type"), "");
    EXPECT_EQ(down.header("cache-control"), "");
}

TEST_F(StudioProxyTest, AnEventStreamArrivesEventByEvent)
{
    Client c(proxy->port());
    c.send(keyed("GET /events HTTP/1.1\r\nHost: " + host() + "\r\n\r\n"));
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
    keep.send(keyed("GET /echo/1 HTTP/1.1\r\nHost: " + host() + "\r\n\r\n")
        + keyed("GET /echo/2 HTTP/1.1\r\nHost: " + host() + "\r\n\r\n"));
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
    const QByteArray host = host_of(*proxy);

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
    kept.write(with_key("GET /echo HTTP/1.1\r\nHost: " + host + "\r\n\r\n", proxy->panel_key()));
    QByteArray answer;
    ASSERT_TRUE(wait_until([&] {
        answer += kept.readAll();
        return answer.startsWith("HTTP/1.1 200");
    }));
    EXPECT_TRUE(closed(kept));
}

// Connections that never show the key cannot hold every place: one more makes the one that has
// waited longest give way, so the panel's next connection gets in; the panel's own kept
// connections are not theirs to take.
TEST(StudioProxyLimits, ClientsThatHoldEveryPlaceDoNotKeepThePanelOut)
{
    FakeStudioServer studio;
    auto started
        = studio::StudioProxy::start_studio_proxy(QString::fromUtf8(studio.url()), { 60'000, 4 });
    ASSERT_TRUE(started) << started.error();
    const auto proxy = std::move(*started);
    const QByteArray get = with_key(
        "GET /echo HTTP/1.1\r\nHost: " + host_of(*proxy) + "\r\n\r\n", proxy->panel_key());
    const auto answered = [](QTcpSocket &s, QByteArray &got) {
        return wait_until([&] {
            got += s.readAll();
            return got.startsWith("HTTP/1.1 200") && got.endsWith("\n\n");
        });
    };

    // The panel's connection, kept open between its requests.
    QTcpSocket panel;
    panel.connectToHost(QHostAddress::LocalHost, proxy->port());
    ASSERT_TRUE(panel.waitForConnected(5000));
    panel.write(get);
    QByteArray got;
    ASSERT_TRUE(answered(panel, got)) << got.toStdString();

    // Others take every place, each with half a head, and more keep coming.
    std::vector<std::unique_ptr<QTcpSocket>> held;
    for (int i = 0; i < 6; ++i) {
        held.push_back(std::make_unique<QTcpSocket>());
        held.back()->connectToHost(QHostAddress::LocalHost, proxy->port());
        ASSERT_TRUE(held.back()->waitForConnected(5000));
        held.back()->write("GET /echo HTTP/1.1\r\nHo");
    }
    // The two that came first gave way; the place count never passes the bound.
    EXPECT_TRUE(closed(*held[0]));
    EXPECT_TRUE(closed(*held[1]));
    EXPECT_TRUE(wait_until([&] { return proxy->connections() == 5; }));
    for (qsizetype i = 2; i < 6; ++i)
        EXPECT_EQ(held[i]->state(), QAbstractSocket::ConnectedState) << i;

    // The panel's kept connection still serves it, and a new one of its own gets in.
    got.clear();
    panel.write(get);
    EXPECT_TRUE(answered(panel, got)) << got.toStdString();
    Client fresh(proxy->port());
    fresh.send(get);
    EXPECT_EQ(fresh.reply(true).status(), 200);
    EXPECT_TRUE(closed(*held[2]));
}

// A body that stops coming is given up after as long as a head may take, and the studio's
// connection with it.
TEST(StudioProxyLimits, ABodyThatStopsComingClosesBothConnections)
{
    QTcpServer studio_listener;
    ASSERT_TRUE(studio_listener.listen(QHostAddress::LocalHost, 0));
    auto started = studio::StudioProxy::start_studio_proxy(
        QStringLiteral("http://127.0.0.1:%1").arg(studio_listener.serverPort()), { 400, 8 });
    ASSERT_TRUE(started) << started.error();
    const auto proxy = std::move(*started);

    QTcpSocket client;
    client.connectToHost(QHostAddress::LocalHost, proxy->port());
    ASSERT_TRUE(client.waitForConnected(5000));
    client.write(with_key(
        "POST /upload HTTP/1.1\r\nHost: " + host_of(*proxy) + "\r\nContent-Length: 10\r\n\r\nabc",
        proxy->panel_key()));
    QTcpSocket *at_studio = nullptr;
    QByteArray seen;
    ASSERT_TRUE(wait_until([&] {
        if (!at_studio)
            at_studio = studio_listener.nextPendingConnection();
        if (at_studio)
            seen += at_studio->readAll();
        return seen.endsWith("\r\n\r\nabc");
    })) << seen.toStdString();
    // Both ends close: the client's and the one to the studio.
    EXPECT_TRUE(closed(client));
    EXPECT_TRUE(closed(*at_studio));
    EXPECT_TRUE(wait_until([&] { return proxy->connections() == 0; }));
}

// An answer that nobody reads is not held here whole (what the studio sends waits in the system
// while the client does not read) and is given up after as long as a head may take.
TEST(StudioProxyLimits, AnAnswerNobodyReadsIsHeldBackAndGivenUp)
{
    TestServer studio;
    constexpr qint64 size = 96 * 1024 * 1024;
    const struct
    {
        QByteArray path;
        QByteArray type;
    } answers[] = {
        { "/model.bin", "application/octet-stream" },
        // Renamed on the way, and still not held whole.
        { "/bundle.js", "text/javascript" },
    };
    for (const auto &answer : answers) {
        auto made = std::make_shared<qint64>(0);
        studio.route(answer.path, [made, type = answer.type](const TestServer::Request &) {
            TestServer::Reply r = TestServer::Reply::pattern(size, made);
            r.headers.emplaceBack("Content-Type", type);
            return r;
        });
        auto started
            = studio::StudioProxy::start_studio_proxy(QString::fromUtf8(studio.url()), { 1500, 8 });
        ASSERT_TRUE(started) << started.error();
        const auto proxy = std::move(*started);

        QTcpSocket client;
        client.setReadBufferSize(4096);
        client.connectToHost(QHostAddress::LocalHost, proxy->port());
        ASSERT_TRUE(client.waitForConnected(5000));
        client.setSocketOption(QAbstractSocket::ReceiveBufferSizeSocketOption, 4096);
        client.write(
            with_key("GET " + answer.path + " HTTP/1.1\r\nHost: " + host_of(*proxy) + "\r\n\r\n",
                proxy->panel_key()));
        // The studio is held back long before it has made the whole answer, for as long as the
        // proxy waits for the client.
        ASSERT_TRUE(wait_until([&] { return studio.count(answer.path) == 1; }));
        ASSERT_TRUE(wait_until(
            [&] { return studio.held_back() || *made == size || proxy->connections() == 0; },
            30000));
        EXPECT_LT(*made, 32 * 1024 * 1024) << answer.path.toStdString();
        // The client takes nothing: the proxy gives up, and the studio is let go.
        EXPECT_TRUE(wait_until([&] { return proxy->connections() == 0; }, 10000))
            << answer.path.toStdString();
        EXPECT_TRUE(wait_until([&] { return !studio.held_back(); })) << answer.path.toStdString();
        EXPECT_LT(*made, 32 * 1024 * 1024) << answer.path.toStdString();
    }
}

// A script with a length is renamed as it streams, whatever the pieces; one without a length
// is read whole to be counted, up to a bound.
TEST(StudioProxyLimits, ScriptsStreamRenamedAndOnlyTheUncountedAreBounded)
{
    TestServer studio;
    studio.route("/sized.js", [](const TestServer::Request &) {
        TestServer::Reply r;
        r.headers.emplaceBack("Content-Type", "text/javascript");
        r.pieces = { { "a = __VEL", 0 }, { "OK_; isVe", 20 }, { "lok", 20 } };
        return r;
    });
    studio.route("/long.js", [](const TestServer::Request &) {
        TestServer::Reply r = TestServer::Reply::pattern(3 * 1024 * 1024);
        r.headers.emplaceBack("Content-Type", "text/javascript");
        r.framing = TestServer::Reply::Framing::chunked;
        return r;
    });
    studio::StudioProxy::Limits limits;
    limits.rewrite_bytes = 1024 * 1024;
    auto started = studio::StudioProxy::start_studio_proxy(QString::fromUtf8(studio.url()), limits);
    ASSERT_TRUE(started) << started.error();
    const auto proxy = std::move(*started);

    Client sized(proxy->port());
    sized.send(with_key(
        "GET /sized.js HTTP/1.1\r\nHost: " + host_of(*proxy) + "\r\n\r\n", proxy->panel_key()));
    const Reply renamed = sized.reply();
    EXPECT_EQ(renamed.status(), 200);
    EXPECT_EQ(renamed.body, "a = __VKSTU_; isVkStu");
    EXPECT_EQ(renamed.header("content-length"), "21");
    EXPECT_EQ(renamed.count("content-length"), 1);

    Client long_one(proxy->port());
    long_one.send(with_key(
        "GET /long.js HTTP/1.1\r\nHost: " + host_of(*proxy) + "\r\n\r\n", proxy->panel_key()));
    const Reply refused = long_one.reply();
    EXPECT_EQ(refused.status(), 502);
    EXPECT_TRUE(refused.body.startsWith("Студия недоступна: ")) << refused.body.toStdString();
}
