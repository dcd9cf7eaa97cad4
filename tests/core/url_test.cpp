#include <gtest/gtest.h>

#include "core/url.h"

using namespace velok;
using core::EncodeSet;
using core::Url;
using core::UrlHost;

namespace {

struct ParseCase
{
    const char *input;
    const char *base; // nullptr: no base
    const char *expected; // the href, or "!reason" for a failure
};

std::string run(const ParseCase &c)
{
    std::optional<Url> base;
    if (c.base) {
        auto b = Url::parse(c.base);
        if (!b)
            return "base failed: " + b.error();
        base = *b;
    }
    auto url = Url::parse(c.input, base ? &*base : nullptr);
    return url ? url->href() : "!" + url.error();
}

void check_table(const std::vector<ParseCase> &cases)
{
    for (const auto &c : cases)
        EXPECT_EQ(run(c), c.expected)
            << "input: " << c.input << "  base: " << (c.base ? c.base : "-");
}

} // namespace

// The examples the standard gives for its URL parser.
TEST(UrlParse, StandardExamples)
{
    check_table({
        { "https:example.org", nullptr, "https://example.org/" },
        { "https://////example.com///", nullptr, "https://example.com///" },
        { "https://example.com/././foo", nullptr, "https://example.com/foo" },
        { "hello:world", "https://example.com/", "hello:world" },
        { "https:example.org", "https://example.com/", "https://example.com/example.org" },
        { "\\example\\..\\demo/.\\", "https://example.com/", "https://example.com/demo/" },
        { "example", "https://example.com/demo", "https://example.com/example" },
        { "file:///C|/demo", nullptr, "file:///C:/demo" },
        { "..", "file:///C:/demo", "file:///C:/" },
        { "file://loc%61lhost/", nullptr, "file:///" },
        { "https://user:password@example.org/", nullptr, "https://user:password@example.org/" },
        { "https://example.org/foo bar", nullptr, "https://example.org/foo%20bar" },
        { "https://EXAMPLE.com/../x", nullptr, "https://example.com/x" },
        { "https://ex ample.org/", nullptr, "!invalid domain character" },
        { "example", nullptr, "!relative URL without a base" },
        { "https://example.com:demo", nullptr, "!invalid port number" },
        { "http://[www.example.com]/", nullptr, "!invalid IPv6 address" },
        { "https://example.org//", nullptr, "https://example.org//" },
        { "https://example.com/[]?[]#[]", nullptr, "https://example.com/[]?[]#[]" },
        { "https://example/%?%#%", nullptr, "https://example/%?%#%" },
        { "https://example/%25?%25#%25", nullptr, "https://example/%25?%25#%25" },
    });
}

// Relative references against one base, as in the reference resolution examples.
TEST(UrlParse, RelativeReferences)
{
    const char *base = "http://a/b/c/d;p?q";
    check_table({
        { "g:h", base, "g:h" },
        { "g", base, "http://a/b/c/g" },
        { "./g", base, "http://a/b/c/g" },
        { "g/", base, "http://a/b/c/g/" },
        { "/g", base, "http://a/g" },
        { "//g", base, "http://g/" },
        { "?y", base, "http://a/b/c/d;p?y" },
        { "g?y", base, "http://a/b/c/g?y" },
        { "#s", base, "http://a/b/c/d;p?q#s" },
        { "g#s", base, "http://a/b/c/g#s" },
        { ";x", base, "http://a/b/c/;x" },
        { "", base, "http://a/b/c/d;p?q" },
        { ".", base, "http://a/b/c/" },
        { "./", base, "http://a/b/c/" },
        { "..", base, "http://a/b/" },
        { "../g", base, "http://a/b/g" },
        { "../..", base, "http://a/" },
        { "../../../g", base, "http://a/g" },
        { "/./g", base, "http://a/g" },
        { "g.", base, "http://a/b/c/g." },
        { "..g", base, "http://a/b/c/..g" },
        { "g/%2E%2e/h", base, "http://a/b/c/h" },
        { "\\\\server\\x", base, "http://server/x" },
        { "#frag", "mailto:a@b", "mailto:a@b#frag" },
        { "x", "mailto:a@b", "!relative URL with a cannot-be-a-base base" },
        { "x", "web+demo:/a/b", "web+demo:/a/x" },
    });
}

TEST(UrlParse, SchemesPortsAndSlashes)
{
    check_table({
        { "HTTP://x.org", nullptr, "http://x.org/" },
        { "http:/example.com/", nullptr, "http://example.com/" },
        { "http:\\\\example.com\\a", nullptr, "http://example.com/a" },
        { "http://example.com:80/", nullptr, "http://example.com/" },
        { "https://example.com:443/", nullptr, "https://example.com/" },
        { "https://example.com:80/", nullptr, "https://example.com:80/" },
        { "ws://example.com:80", nullptr, "ws://example.com/" },
        { "wss://example.com:443", nullptr, "wss://example.com/" },
        { "ftp://example.com:21/", nullptr, "ftp://example.com/" },
        { "foo://example.com:80/", nullptr, "foo://example.com:80/" },
        { "http://example.com:0065535/", nullptr, "http://example.com:65535/" },
        { "http://example.com:65536/", nullptr, "!invalid port number" },
        { "http://example.com:/", nullptr, "http://example.com/" },
        { "http://:80/", nullptr, "!empty host" },
        { "http://", nullptr, "!empty host" },
        { "http://@/", nullptr, "!empty host" },
        { "http://user@", nullptr, "!empty host" },
        { "http://a:b@c:d@host/", nullptr, "http://a:b%40c%3Ad@host/" },
        { "http://:pass@host/", nullptr, "http://:pass@host/" },
        { "  \t http://exa\nmple.com/a\tb \x01", nullptr, "http://example.com/ab" },
        { "foo://", nullptr, "foo://" },
        { "foo://EXAMPLE.com/%7E", nullptr, "foo://EXAMPLE.com/%7E" },
        { "foo://ex ample/", nullptr, "!invalid domain character" },
        { "web+demo:/.//not-a-host/", nullptr, "web+demo:/.//not-a-host/" },
        { "web+demo:/..//not-a-host/", nullptr, "web+demo:/.//not-a-host/" },
        { "mailto:Someone@Example.com", nullptr, "mailto:Someone@Example.com" },
        { "about:blank", nullptr, "about:blank" },
        { "data:text/plain,hi there", nullptr, "data:text/plain,hi there" },
        { "javascript:alert(1)", nullptr, "javascript:alert(1)" },
        { "file:/home/u/a b", nullptr, "file:///home/u/a%20b" },
        { "file://host/share/x", nullptr, "file://host/share/x" },
        { "file://C:/x", nullptr, "file:///C:/x" },
        { "file:///C:/../..", nullptr, "file:///C:/" },
    });
}

TEST(UrlParse, PercentEncodingPerComponent)
{
    check_table({
        { "http://h/a\"<>`{}^?x", nullptr, "http://h/a%22%3C%3E%60%7B%7D%5E?x" },
        { "http://h/?a b\"<>'", nullptr, "http://h/?a%20b%22%3C%3E%27" },
        { "foo://h/?'", nullptr, "foo://h/?'" },
        { "http://h/#a b\"<>`", nullptr, "http://h/#a%20b%22%3C%3E%60" },
        { "http://h/ü?ü#ü", nullptr, "http://h/%C3%BC?%C3%BC#%C3%BC" },
        { "http://h/\xff", nullptr, "http://h/%EF%BF%BD" },
        { "http://us er:p@ss@h/", nullptr, "http://us%20er:p%40ss@h/" },
        { "mailto:a b\x7f", nullptr, "mailto:a b%7F" },
    });
}

struct HostCase
{
    const char *input;
    const char *expected; // serialised host, or "!reason"
    UrlHost::Kind kind = UrlHost::Kind::Domain;
};

// Host parsing, including the standard's own host examples and the IPv4 number forms.
TEST(UrlHostParse, Table)
{
    using K = UrlHost::Kind;
    const std::vector<HostCase> cases = {
        { "EXAMPLE.COM", "example.com" },
        { "example%2Ecom", "example.com" },
        { "faß.example", "xn--fa-hia.example" },
        { "пример.рф", "xn--e1afmkfd.xn--p1ai" },
        { "xn--e1afmkfd.xn--p1ai", "xn--e1afmkfd.xn--p1ai" },
        { "Ｅｘａｍｐｌｅ。ｃｏｍ", "example.com" },
        { "a-.b--c.-d", "a-.b--c.-d" },
        { "under_score.example", "under_score.example" },
        { "0", "0.0.0.0", K::Ipv4 },
        { "%30", "0.0.0.0", K::Ipv4 },
        { "0x", "0.0.0.0", K::Ipv4 },
        { "0xffffffff", "255.255.255.255", K::Ipv4 },
        { "4294967295", "255.255.255.255", K::Ipv4 },
        { "3.14", "3.0.0.14", K::Ipv4 },
        { "0x7f.1", "127.0.0.1", K::Ipv4 },
        { "0177.0.0.1", "127.0.0.1", K::Ipv4 },
        { "127.1", "127.0.0.1", K::Ipv4 },
        { "192.168.0.1.", "192.168.0.1", K::Ipv4 },
        { "1.2.3", "1.2.0.3", K::Ipv4 },
        { "1.0x1000000", "!invalid IPv4 address" },
        { "[0:0::1]", "[::1]", K::Ipv6 },
        { "[2001:DB8::1]", "[2001:db8::1]", K::Ipv6 },
        { "[2001:db8:0:0:1:0:0:1]", "[2001:db8::1:0:0:1]", K::Ipv6 },
        { "[1:0:0:2:0:0:0:3]", "[1:0:0:2::3]", K::Ipv6 },
        { "[0:0:0:0:0:0:0:0]", "[::]", K::Ipv6 },
        { "[1::]", "[1::]", K::Ipv6 },
        { "[1:2:3:4:5:6:7:0]", "[1:2:3:4:5:6:7:0]", K::Ipv6 },
        { "[::ffff:192.0.2.128]", "[::ffff:c000:280]", K::Ipv6 },
        { "[::1.2.3.4]", "[::102:304]", K::Ipv6 },
        { "[0:0::1%5D]", "!invalid IPv6 address" },
        { "[0:0::%31]", "!invalid IPv6 address" },
        { "[::1", "!invalid IPv6 address" },
        { "[1:2:3:4:5:6:7:8:9]", "!invalid IPv6 address" },
        { "[1::2::3]", "!invalid IPv6 address" },
        { "[:1]", "!invalid IPv6 address" },
        { "[1:]", "!invalid IPv6 address" },
        { "[::1.2.3]", "!invalid IPv6 address" },
        { "[::1.2.3.04]", "!invalid IPv6 address" },
        { "[::1.2.3.256]", "!invalid IPv6 address" },
        { "[12345::]", "!invalid IPv6 address" },
        { "09", "!invalid IPv4 address" },
        { "example.255", "!invalid IPv4 address" },
        { "1.2.3.4.5", "!invalid IPv4 address" },
        { "256.1", "!invalid IPv4 address" },
        { "1.2.3.256", "!invalid IPv4 address" },
        { "0x100000000", "!invalid IPv4 address" },
        { "99999999999999999999999", "!invalid IPv4 address" },
        { "example^example", "!invalid domain character" },
        { "a%zz", "!invalid domain character" },
        { "a%00b", "!invalid domain character" },
        { "a<b", "!invalid domain character" },
        { "xn--a.example", "!invalid international domain name" },
        { "a\u200Db.example", "!invalid international domain name" },
        { "%C2%AD", "!invalid international domain name" },
    };
    for (const auto &c : cases) {
        auto host = core::parse_host(c.input, false);
        const std::string got = host ? host->text : "!" + host.error();
        EXPECT_EQ(got, c.expected) << "host: " << c.input;
        if (host && got == c.expected) {
            EXPECT_EQ(host->kind, c.kind) << "host: " << c.input;
        }
    }
}

TEST(UrlHostParse, OpaqueHostsKeepCaseAndEncodeOnlyControls)
{
    auto host = core::parse_host("Ex%41mple\x7f", true);
    ASSERT_TRUE(host.ok());
    EXPECT_EQ(host->text, "Ex%41mple%7F");
    EXPECT_EQ(host->kind, UrlHost::Kind::Opaque);
    EXPECT_EQ(core::parse_host("a b", true).error(), "invalid domain character");
    EXPECT_EQ(core::parse_host("[::1]", true)->text, "[::1]");
}

TEST(UrlComponents, GettersAndOrigin)
{
    auto url = Url::parse("https://u:p@EXAMPLE.org:8443/a/b?x=1#frag");
    ASSERT_TRUE(url.ok());
    EXPECT_EQ(url->protocol(), "https:");
    EXPECT_EQ(url->username, "u");
    EXPECT_EQ(url->password, "p");
    EXPECT_EQ(url->hostname(), "example.org");
    EXPECT_EQ(url->host_and_port(), "example.org:8443");
    EXPECT_EQ(url->port, 8443);
    EXPECT_EQ(url->pathname(), "/a/b");
    EXPECT_EQ(url->search(), "?x=1");
    EXPECT_EQ(url->hash(), "#frag");
    EXPECT_EQ(url->origin(), "https://example.org:8443");

    const std::vector<std::pair<const char *, const char *>> origins = {
        { "blob:https://whatwg.org/d0360e2f-caee-469f-9a2f-87d5b0456f6f", "https://whatwg.org" },
        { "blob:ftp://whatwg.org/x", "null" },
        { "blob:d3958f5c-0777-0845-9dcf-2cb28783acaf", "null" },
        { "blob:data:text/plain,test", "null" },
        { "file:///tmp/x", "null" },
        { "http://[::1]:8080/", "http://[::1]:8080" },
        { "velok://app/index.html", "null" },
    };
    for (const auto &[input, origin] : origins)
        EXPECT_EQ(Url::parse(input)->origin(), origin) << input;

    auto empty_query = Url::parse("http://h/?#");
    EXPECT_EQ(empty_query->href(), "http://h/?#");
    EXPECT_EQ(empty_query->search(), "");
    EXPECT_EQ(empty_query->hash(), "");
    EXPECT_TRUE(empty_query->query.has_value());
}

TEST(UrlEncoding, SetsAndForms)
{
    EXPECT_EQ(core::percent_encode("≡", EncodeSet::Component), "%E2%89%A1");
    EXPECT_EQ(core::percent_encode("‽", EncodeSet::Component), "%E2%80%BD");
    EXPECT_EQ(core::percent_encode("Say what‽", EncodeSet::Component), "Say%20what%E2%80%BD");
    EXPECT_EQ(core::percent_encode("a/b:c", EncodeSet::Path), "a/b:c");
    EXPECT_EQ(core::percent_encode("a/b:c", EncodeSet::Userinfo), "a%2Fb%3Ac");
    EXPECT_EQ(core::percent_encode("$&+,%", EncodeSet::Component), "%24%26%2B%2C%25");
    EXPECT_EQ(core::percent_encode("$&+,%", EncodeSet::Userinfo), "$&+,%");
    EXPECT_EQ(core::form_urlencode("a b&c=d!~*"), "a+b%26c%3Dd%21%7E*");
    EXPECT_EQ(core::form_urlencode("погода"), "%D0%BF%D0%BE%D0%B3%D0%BE%D0%B4%D0%B0");
    EXPECT_EQ(core::percent_decode("%25%s%1G"), "%%s%1G");
    EXPECT_EQ(core::percent_decode("‽%25%2E"), "‽%.");
    EXPECT_EQ(core::percent_decode("%4"), "%4");
    EXPECT_EQ(core::percent_decode("%e2%80%bd"), "‽");
}

TEST(UrlDefaults, PortsAndSpecialSchemes)
{
    EXPECT_EQ(core::default_port("http"), 80);
    EXPECT_EQ(core::default_port("wss"), 443);
    EXPECT_EQ(core::default_port("ftp"), 21);
    EXPECT_EQ(core::default_port("file"), std::nullopt);
    EXPECT_EQ(core::default_port("gopher"), std::nullopt);
    EXPECT_TRUE(core::is_special_scheme("file"));
    EXPECT_FALSE(core::is_special_scheme("HTTP"));
}
