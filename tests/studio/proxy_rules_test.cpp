/*
 * Checks the rules a loopback proxy in front of the studio follows, as plain function calls
 * without a socket. For a request they decide whether it is refused, by host, origin, framing and
 * the panel's key, and which headers and targets count as special. For a response they decide
 * whether the body has its names changed and where a redirect should lead. The renaming exists for
 * a whole body and for one fed in pieces, and both are held to the same results.
 */
#include <gtest/gtest.h>

#include "studio/proxy_rules.h"

using namespace velok::studio;

TEST(ProxyRules, HopByHopNamesAndLogoPaths)
{
    // accept-encoding is not a hop-by-hop header in HTTP, but it is treated as one here together
    // with the standard names.
    for (const char *n : { "accept-encoding", "connection", "keep-alive", "proxy-authorization",
             "proxy-connection", "te", "trailer", "transfer-encoding", "upgrade" })
        EXPECT_TRUE(is_hop_header(n)) << n;
    // "trailers" is a near miss for "trailer": the whole name has to match, not its beginning.
    for (const char *n : { "host", "content-length", "trailers", "cookie" })
        EXPECT_FALSE(is_hop_header(n)) << n;

    // A query after the name does not matter, and the emoji folder is recognised with its space
    // either raw or as %20.
    for (const char *p : { "/favicon.png", "/favicon.png?v=2", "/unsloth-gem.png", "/Sloth emojis/",
             "/Sloth%20emojis/a/b.png", "/circle-logo-small.png" })
        EXPECT_TRUE(is_studio_logo_path(p)) << p;
    // Paths are matched from their start and by case, so a favicon in a subfolder or a lower-case
    // "sloth emojis" is not a logo.
    for (const char *p : { "/favicon.ico", "/img/favicon.png", "/sloth emojis/x.png", "/" })
        EXPECT_FALSE(is_studio_logo_path(p)) << p;
}

TEST(ProxyRules, WhatIsRewritten)
{
    // Scripts and HTML are rewritten, with or without parameters after the type.
    for (const char *t : { "text/javascript", "application/javascript; charset=utf-8",
             "text/html; charset=utf-8", "application/ecmascript" })
        EXPECT_TRUE(should_rewrite(QByteArray(t))) << t;
    // The type is matched by case, and a control byte in the value rules it out even after a good
    // beginning.
    for (const char *t : { "TEXT/HTML", "application/json", "text/css", "text/html\x01" })
        EXPECT_FALSE(should_rewrite(QByteArray(t))) << t;
    // A response without a content type is left as it is, and so is one whose value holds bytes
    // outside ASCII.
    EXPECT_FALSE(should_rewrite(std::nullopt));
    EXPECT_FALSE(should_rewrite(QByteArray("text/html \xc3\xa9")));

    // Matches are taken from the left and do not overlap. In "__VELOK__VELOK_" the first name uses
    // up eight bytes including the underscore after it, which leaves "_VELOK_" one underscore
    // short of a name.
    const QByteArray body = "__VELOK_IPC__ isVelok __VELOK__VELOK_ isvelok __VELO";
    const QByteArray out = rewrite_studio_body(body);
    EXPECT_EQ(out, QByteArray("__VKSTU_IPC__ isVkStu __VKSTU__VELOK_ isvelok __VELO"));
    // Each new name is as long as the old one, so a length worked out for the original body still
    // holds.
    EXPECT_EQ(out.size(), body.size());
}

// A body that arrives in pieces comes out as the whole one would, wherever the pieces break:
// inside a name, between two that overlap, and at the end, where a name is only looked for
// where it fits.
TEST(ProxyRules, ABodyInPiecesIsRenamedAsAWhole)
{
    // The near misses matter most: in "__VELOisVelok" a name that breaks off has to give its bytes
    // back and let the next one start right there, and a name cut short at the end of the body
    // stays unchanged.
    const struct
    {
        QByteArray body;
        QByteArray renamed;
    } cases[] = {
        { "__VELOK_IPC__ isVelok __VELOK__VELOK_ isvelok __VELO",
            "__VKSTU_IPC__ isVkStu __VKSTU__VELOK_ isvelok __VELO" },
        { "__VELOK__VELOK_", "__VKSTU__VELOK_" },
        { "__VELOK___VELOK_", "__VKSTU___VKSTU_" },
        { "_isVelok", "_isVkStu" },
        { "__VELOisVelok", "__VELOisVkStu" },
        { "isVelo", "isVelo" },
        { "__VELOK", "__VELOK" },
        { "", "" },
    };
    for (const auto &c : cases) {
        // Tries each pair of cuts a <= b, so pieces may also be empty. The 15 bytes of
        // "__VELOK__VELOK_" give 16 * 17 / 2 = 136 ways to split.
        for (qsizetype a = 0; a <= c.body.size(); ++a) {
            for (qsizetype b = a; b <= c.body.size(); ++b) {
                BodyRewriter r;
                QByteArray out = r.feed(c.body.left(a));
                out += r.feed(c.body.mid(a, b - a));
                out += r.feed(c.body.mid(b));
                // A piece may end in what could be the start of a name, so feed() cannot give out
                // those bytes yet. finish() hands over the rest; without it a body ending in
                // "isVelo" would lose its tail.
                out += r.finish();
                EXPECT_EQ(out, c.renamed) << c.body.toStdString() << " at " << a << ", " << b;
            }
        }
        // One byte per call is the hardest split: a name is then spread over seven or eight calls
        // and has to be recognised from what the rewriter remembers.
        BodyRewriter bytewise;
        QByteArray out;
        for (char ch : c.body)
            out += bytewise.feed(QByteArray(1, ch));
        EXPECT_EQ(out + bytewise.finish(), c.renamed) << c.body.toStdString();
    }
}

TEST(ProxyRules, LocationsIntoTheStudioComeBackToTheProxy)
{
    const QByteArray studio = "http://127.0.0.1:8888";
    // Only the studio's origin is exchanged for the proxy's port; path and query stay byte for
    // byte.
    EXPECT_EQ(map_location("http://127.0.0.1:8888/a?b=1", studio, 4321),
        QByteArray("http://127.0.0.1:4321/a?b=1"));
    EXPECT_EQ(
        map_location("http://127.0.0.1:8888", studio, 4321), QByteArray("http://127.0.0.1:4321"));
    // No value means there is nothing to map. A relative location already resolves against the
    // proxy.
    EXPECT_EQ(map_location("/relative", studio, 4321), std::nullopt);
    EXPECT_EQ(map_location("http://127.0.0.1:88889/x", studio, 4321),
        QByteArray("http://127.0.0.1:43219/x")); // a byte prefix, as the studio URL is matched
    // A location with bytes outside ASCII is not mapped, even though it starts with the studio's
    // origin.
    EXPECT_EQ(map_location("http://127.0.0.1:8888/\xc3\xa9", studio, 4321), std::nullopt);

    EXPECT_TRUE(is_forwardable_target("/"));
    EXPECT_TRUE(is_forwardable_target("/@x"));
    for (const char *t : { "@evil.example/x", "http://other/", "*", ".x" })
        EXPECT_FALSE(is_forwardable_target(t)) << t;
    // The size of the built-in logo is fixed here, so a change to the picture has to change this
    // number too.
    EXPECT_EQ(proxy_logo_svg().size(), 368);
}

TEST(ProxyRules, OnlyTheProxysOwnHostAndOriginAndOneFramingAreServed)
{
    // No status means the request is served. Host may be absent but not repeated, and must be the
    // numeric address with the exact port; "localhost" gets 400. Origin, if sent, must be the
    // proxy's own, otherwise 403. Content-Length and Transfer-Encoding together give 400 in either
    // order, even with a length of 0.
    const struct
    {
        HttpHeaders headers;
        std::optional<int> status;
    } cases[] = {
        { {}, std::nullopt }, // an HTTP/1.0 client without Host
        { { { "Host", "127.0.0.1:4321" } }, std::nullopt },
        { { { "HOST", "127.0.0.1:4321" }, { "Origin", "http://127.0.0.1:4321" } }, std::nullopt },
        { { { "Host", "127.0.0.1:4321" }, { "Content-Length", "3" } }, std::nullopt },
        { { { "Host", "127.0.0.1:4321" }, { "Transfer-Encoding", "chunked" } }, std::nullopt },
        { { { "Host", "localhost:4321" } }, 400 },
        { { { "Host", "rebound.example:4321" } }, 400 },
        { { { "Host", "127.0.0.1" } }, 400 },
        { { { "Host", "127.0.0.1:43210" } }, 400 },
        { { { "Host", "127.0.0.1:4321" }, { "host", "127.0.0.1:4321" } }, 400 },
        { { { "Host", "127.0.0.1:4321" }, { "Origin", "https://site.example" } }, 403 },
        { { { "Host", "127.0.0.1:4321" }, { "Origin", "null" } }, 403 },
        { { { "Host", "127.0.0.1:4321" }, { "Origin", "http://localhost:4321" } }, 403 },
        { { { "Origin", "http://127.0.0.1:4321" }, { "Origin", "http://127.0.0.1:1" } }, 403 },
        { { { "Content-Length", "3" }, { "Transfer-Encoding", "chunked" } }, 400 },
        { { { "transfer-encoding", "chunked" }, { "content-length", "0" } }, 400 },
        // A wrong host is the first answer, whatever else is wrong.
        { { { "Host", "localhost:4321" }, { "Origin", "https://site.example" } }, 400 },
    };
    // Taken by value because the key header is added to the copy below.
    for (auto c : cases) {
        std::string shown;
        for (const auto &h : c.headers)
            shown += (h.name + ": " + h.value + "; ").toStdString();
        // With the right key on each request, only the rule under test can decide; without it the
        // rows expecting no status would be refused as well.
        c.headers.push_back({ k_panel_key_header, "k3y" });
        EXPECT_EQ(refusal_status(c.headers, 4321, "k3y"), c.status) << shown;
    }
}

// Whatever else a request carries, the panel's key tells the panel: a tab that a page had the
// program open comes as the user's own load, with nothing else to tell it by.
TEST(ProxyRules, OnlyRequestsWithThePanelsKeyAreServed)
{
    const QByteArray key = "0123abcd";
    const HttpHeader host { "Host", "127.0.0.1:4321" };
    // The header name ignores case but the key does not, and its length has to match: one
    // character less or more is refused. Exactly one such header may come, so even the right key
    // sent twice gets 403. Sec-Fetch-Site and a matching Origin cannot stand in for it.
    const struct
    {
        HttpHeaders headers;
        std::optional<int> status;
    } cases[] = {
        { { host, { "Velok-Panel-Key", key } }, std::nullopt },
        { { host, { "velok-panel-key", key }, { "Sec-Fetch-Site", "none" } }, std::nullopt },
        { { host }, 403 },
        { { host, { "Sec-Fetch-Site", "none" } }, 403 },
        { { host, { "Sec-Fetch-Site", "same-origin" }, { "Origin", "http://127.0.0.1:4321" } },
            403 },
        { { host, { "Velok-Panel-Key", "" } }, 403 },
        { { host, { "Velok-Panel-Key", "0123abc" } }, 403 },
        { { host, { "Velok-Panel-Key", "0123abcD" } }, 403 },
        { { host, { "Velok-Panel-Key", key + "0" } }, 403 },
        { { host, { "Velok-Panel-Key", key }, { "Velok-Panel-Key", key } }, 403 },
        { { host, { "Velok-Panel-Key", "x" }, { "Velok-Panel-Key", key } }, 403 },
        { { host, { "Velok-Panel-Key-2", key } }, 403 },
        // Its key does not make another host or another site's request the panel's.
        { { { "Host", "localhost:4321" }, { "Velok-Panel-Key", key } }, 400 },
        { { host, { "Velok-Panel-Key", key }, { "Origin", "https://site.example" } }, 403 },
    };
    for (const auto &c : cases) {
        std::string shown;
        for (const auto &h : c.headers)
            shown += (h.name + ": " + h.value + "; ").toStdString();
        EXPECT_EQ(refusal_status(c.headers, 4321, key), c.status) << shown;
    }
    // A proxy without a key serves nobody, not even a request with an empty one.
    EXPECT_EQ(refusal_status({ host, { "Velok-Panel-Key", "" } }, 4321, ""), 403);
}
