#include <gtest/gtest.h>

#include "studio/proxy_rules.h"

using namespace velok::studio;

TEST(ProxyRules, HopByHopNamesAndLogoPaths)
{
    for (const char *n : { "accept-encoding", "connection", "keep-alive", "proxy-authorization",
             "proxy-connection", "te", "trailer", "transfer-encoding", "upgrade" })
        EXPECT_TRUE(is_hop_header(n)) << n;
    for (const char *n : { "host", "content-length", "trailers", "cookie" })
        EXPECT_FALSE(is_hop_header(n)) << n;

    for (const char *p : { "/favicon.png", "/favicon.png?v=2", "/unsloth-gem.png", "/Sloth emojis/",
             "/Sloth%20emojis/a/b.png", "/circle-logo-small.png" })
        EXPECT_TRUE(is_studio_logo_path(p)) << p;
    for (const char *p : { "/favicon.ico", "/img/favicon.png", "/sloth emojis/x.png", "/" })
        EXPECT_FALSE(is_studio_logo_path(p)) << p;
}

TEST(ProxyRules, WhatIsRewritten)
{
    for (const char *t : { "text/javascript", "application/javascript; charset=utf-8",
             "text/html; charset=utf-8", "application/ecmascript" })
        EXPECT_TRUE(should_rewrite(QByteArray(t))) << t;
    for (const char *t : { "TEXT/HTML", "application/json", "text/css", "text/html\x01" })
        EXPECT_FALSE(should_rewrite(QByteArray(t))) << t;
    EXPECT_FALSE(should_rewrite(std::nullopt));
    EXPECT_FALSE(should_rewrite(QByteArray("text/html \xc3\xa9")));

    const QByteArray body = "__VELOK_IPC__ isVelok __VELOK__VELOK_ isvelok __VELO";
    const QByteArray out = rewrite_studio_body(body);
    EXPECT_EQ(out, QByteArray("__VKSTU_IPC__ isVkStu __VKSTU__VELOK_ isvelok __VELO"));
    EXPECT_EQ(out.size(), body.size());
}

TEST(ProxyRules, LocationsIntoTheStudioComeBackToTheProxy)
{
    const QByteArray studio = "http://127.0.0.1:8888";
    EXPECT_EQ(map_location("http://127.0.0.1:8888/a?b=1", studio, 4321),
        QByteArray("http://127.0.0.1:4321/a?b=1"));
    EXPECT_EQ(
        map_location("http://127.0.0.1:8888", studio, 4321), QByteArray("http://127.0.0.1:4321"));
    EXPECT_EQ(map_location("/relative", studio, 4321), std::nullopt);
    EXPECT_EQ(map_location("http://127.0.0.1:88889/x", studio, 4321),
        QByteArray("http://127.0.0.1:43219/x")); // a byte prefix, as the studio URL is matched
    EXPECT_EQ(map_location("http://127.0.0.1:8888/\xc3\xa9", studio, 4321), std::nullopt);

    EXPECT_TRUE(is_forwardable_target("/"));
    EXPECT_TRUE(is_forwardable_target("/@x"));
    for (const char *t : { "@evil.example/x", "http://other/", "*", ".x" })
        EXPECT_FALSE(is_forwardable_target(t)) << t;
    EXPECT_EQ(proxy_logo_svg().size(), 368);
}

TEST(ProxyRules, OnlyTheProxysOwnHostAndOriginAndOneFramingAreServed)
{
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
    for (const auto &c : cases) {
        std::string shown;
        for (const auto &h : c.headers)
            shown += (h.name + ": " + h.value + "; ").toStdString();
        EXPECT_EQ(refusal_status(c.headers, 4321), c.status) << shown;
    }
}
