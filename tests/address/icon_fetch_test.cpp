/*
 * Runs the icon search against a local HTTP server and checks which candidate is used, what is
 * requested and which headers are sent. A list of addresses goes through find_site_icon with a
 * getter and a cache, and a usable body comes back as a data URL. The server's request log shows
 * what was fetched, in which order and how often. It is reached under two host names, so it can
 * stand for the infrastructure host and for a foreign one.
 */
#include <QHostAddress>
#include <QTcpServer>
#include <qcoro/qcorotask.h>

#include <gtest/gtest.h>

#include "address/icon_fetch.h"
#include "address/site_icons.h"
#include "fakes/static_http_server.h"
#include "net/transfer.h"

using namespace velok;
using velok::test::StaticHttpServer;

namespace {

// The length is given explicitly and covers the eight signature bytes plus four "0" characters,
// which are digits and not null bytes.
const QByteArray k_png("\x89PNG\r\n\x1a\n0000", 12);

// GoogleTest builds a new fixture object for each test, so the request log and the cache start
// empty every time.
class IconFetch : public ::testing::Test
{
protected:
    // Waits for the coroutine while an event loop runs, so the tests can be written as plain
    // sequential calls. The cache is the fixture's own, which lets a second find() in the same
    // test see what the first one stored.
    std::optional<QString> find(const QStringList &candidates)
    {
        return QCoro::waitFor(
            address::find_site_icon(candidates, address::icon_get([this](const QUrl &url) {
                // An empty hash means the request carries no hash header at all, as the header
                // test checks.
                return url.host() == infra_host ? QByteArray("h-123") : QByteArray();
            }),
                cache));
    }
    QString at(const QByteArray &path) const { return QString::fromLatin1(server.url(path)); }

    StaticHttpServer server;
    address::IconCache cache { 1 << 20 };
    QString infra_host = "localhost";
};

QString png_data_url(const QByteArray &body)
{
    return "data:image/png;base64," + QString::fromLatin1(body.toBase64());
}

} // namespace

// The candidates are tried in order. The unknown path is asked once and passed over, the PNG ends
// the search, and the third address is not requested.
TEST_F(IconFetch, FirstUsableCandidateWins)
{
    server.set("/icon.png", { 200, "image/png", k_png });
    EXPECT_EQ(find({ at("/missing.ico"), at("/icon.png"), at("/never.png") }), png_data_url(k_png));
    EXPECT_EQ(server.count("/missing.ico"), 1);
    EXPECT_EQ(server.count("/never.png"), 0);
}

TEST_F(IconFetch, TheBytesDecideNotTheContentType)
{
    server.set("/png-as-html", { 200, "text/html", k_png });
    server.set("/html-as-png", { 200, "image/png", "<!doctype html><p>hi" });
    server.set("/svg-in-html", { 200, "image/png", "<html><svg viewBox='0 0 1 1'/>" });
    EXPECT_EQ(find({ at("/png-as-html") }), png_data_url(k_png));
    EXPECT_FALSE(find({ at("/html-as-png") }));
    // 26 is the length of the expected prefix: 5 for "data:", 13 for the type and 8 for
    // ";base64,". A miss gives "" and fails the comparison instead of reading an empty optional.
    EXPECT_EQ(find({ at("/svg-in-html") }).value_or("").left(26), "data:image/svg+xml;base64,");
}

// Each case has its own path, because a hit is cached by address and would otherwise answer a
// later check without a request.
TEST_F(IconFetch, BodySizeBoundsAndStatus)
{
    QByteArray largest = k_png;
    // Pads the PNG to exactly the limit, which is still accepted. One more "x" makes the first
    // size that is refused.
    largest.resize(address::k_max_icon_body, 'x');
    server.set("/largest", { 200, "image/png", largest });
    server.set("/too-large", { 200, "image/png", largest + "x" });
    server.set("/empty", { 200, "image/png", "" });
    server.set("/created", { 201, "image/png", k_png });
    server.set("/redirect-status", { 302, "image/png", k_png });
    server.set("/error", { 500, "image/png", k_png });
    EXPECT_EQ(find({ at("/largest") }), png_data_url(largest));
    EXPECT_FALSE(find({ at("/too-large") }));
    EXPECT_FALSE(find({ at("/empty") }));
    EXPECT_TRUE(find({ at("/created") }));
    // The body is a valid PNG, so it is the status that rules it out, while 201 above is accepted
    // like 200.
    EXPECT_FALSE(find({ at("/redirect-status") }));
    EXPECT_FALSE(find({ at("/error") }));
}

// A matching data URL is returned unchanged and ends the search, so "/x" after it is not
// requested. The scheme of the other candidates is checked before any request is made.
TEST_F(IconFetch, DataUrlsPassOnlyWithTheExactPrefix)
{
    const QString svg = "data:image/svg+xml,<svg/>";
    EXPECT_EQ(find({ svg, at("/x") }), svg);
    EXPECT_FALSE(find(
        { "DATA:image/svg+xml,<svg/>", "file:///tmp/icon.png", "ftp://h/i.png", "not a url", "" }));
    EXPECT_TRUE(server.requests().isEmpty());
}

TEST_F(IconFetch, AFetchedAddressIsNotFetchedAgain)
{
    server.set("/icon.png", { 200, "image/png", k_png });
    EXPECT_TRUE(find({ at("/icon.png") }));
    EXPECT_TRUE(find({ at("/icon.png") }));
    EXPECT_EQ(server.count("/icon.png"), 1);
    // Failures are not remembered.
    EXPECT_FALSE(find({ at("/missing") }));
    // The count of 2 below shows that a failed address is asked again, so an icon that appears
    // later can still be found.
    EXPECT_FALSE(find({ at("/missing") }));
    EXPECT_EQ(server.count("/missing"), 2);
}

TEST_F(IconFetch, HeadersAndTheInfrastructureHash)
{
    server.set("/icon.png", { 200, "image/png", k_png });
    server.set("/other.png", { 200, "image/png", k_png });
    // Same server and port as at(), with only the host name changed, so a difference in headers
    // can come only from the host.
    const QString infra = "http://localhost:" + QString::number(server.port()) + "/icon.png";
    EXPECT_TRUE(find({ infra }));
    EXPECT_TRUE(find({ at("/other.png") })); // 127.0.0.1 is not the infrastructure host
    // Has to hold before the two entries are read by index below.
    ASSERT_EQ(server.requests().size(), 2);
    const auto &to_infra = server.requests()[0].headers;
    const auto &to_other = server.requests()[1].headers;
    EXPECT_EQ(to_infra.value("accept"), "image/*,*/*;q=0.8");
    EXPECT_EQ(to_infra.value("mirelo-hash"), "h-123");
    EXPECT_EQ(to_other.value("accept"), "image/*,*/*;q=0.8");
    EXPECT_FALSE(to_other.contains("mirelo-hash"));
}

// The hash must be worked out anew for each hop. If the first request's headers were reused,
// "/icon.png" would receive the infrastructure's hash and "/back.png" would lack it.
TEST_F(IconFetch, EveryHopOfARedirectGetsTheHashOfItsOwnHost)
{
    server.set("/icon.png", { 200, "image/png", k_png });
    const QByteArray infra = "http://localhost:" + QByteArray::number(server.port());
    // From the infrastructure to another host, and from another host into the infrastructure.
    server.set_redirect("/out", server.url("/icon.png"));
    server.set_redirect("/in", infra + "/back.png");
    server.set("/back.png", { 200, "image/png", k_png });
    EXPECT_TRUE(find({ QString::fromLatin1(infra + "/out") }));
    EXPECT_TRUE(find({ at("/in") }));
    // Two searches with two hops each make four requests, logged in the order they arrived.
    ASSERT_EQ(server.requests().size(), 4);
    // Joins path and hash with a space. A request without the header gives an empty hash, so its
    // expected text ends in that space.
    const auto hash_at = [&](int i) {
        return server.requests()[i].path + " " + server.requests()[i].headers.value("mirelo-hash");
    };
    EXPECT_EQ(hash_at(0), "/out h-123");
    EXPECT_EQ(hash_at(1), "/icon.png ");
    EXPECT_EQ(hash_at(2), "/in ");
    EXPECT_EQ(hash_at(3), "/back.png h-123");
    for (const auto &r : server.requests())
        EXPECT_EQ(r.headers.value("accept"), "image/*,*/*;q=0.8") << r.path.toStdString();

    // A loop ends after the bound.
    server.set_redirect("/loop", server.url("/loop"));
    EXPECT_FALSE(find({ at("/loop") }));
    // The first request plus one for each redirect that may be followed.
    EXPECT_EQ(server.count("/loop"), net::k_max_redirects + 1);
}

TEST_F(IconFetch, NoServerMeansNoIcon)
{
    QTcpServer probe; // a port that was free a moment ago and is closed again
    probe.listen(QHostAddress::LocalHost, 0);
    // The port must be read before close(), since a QTcpServer that is not listening reports port
    // 0.
    const QString dead = "http://127.0.0.1:" + QString::number(probe.serverPort()) + "/i.png";
    probe.close();
    EXPECT_FALSE(find({ dead }));
}
