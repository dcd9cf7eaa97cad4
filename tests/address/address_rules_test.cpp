/*
 * Checks how typed text becomes a URL, with tables of inputs run against the address functions.
 * Resolving takes the text plus two callbacks, one that builds a search URL from a query and one
 * that gives the new-tab page, so each test can swap in its own. Shortcuts, schemes, domains and
 * numeric hosts are recognised first, and text that fits none of them becomes a search. The last
 * table covers parse_url, which reports an error where the resolver would search. The tests share
 * no changing state and can run in any order.
 */
#include <gtest/gtest.h>

#include "address/address_rules.h"
#include "address/search.h"

using namespace velok;

TEST(LooksLikeDomain, LastLabelMustBeTwoOrMoreLetters)
{
    const struct
    {
        const char *text;
        bool expected;
    } cases[] = {
        { "example.com", true },
        { "node.js", true },
        { "пример.рф", true },
        { "例子.中国", true },
        { "example.com:8080/path", true },
        { "example.com/a.b", true },
        { "a.b.co", true },
        { "example.c", false }, // one letter
        { "example.123", false }, // digits
        { "example.c0m", false },
        { ".com", false }, // the dot is the first character
        { "localhost", false },
        { "example.", false },
        { "3.14", false },
        { "host:8080.com", false }, // the port goes before the dot is looked for
        { "/a.com", false },
        { "user@mail.ru", true },
        { "mailto:someone@example.com", false },
    };
    for (const auto &c : cases)
        EXPECT_EQ(address::looks_like_domain(c.text), c.expected) << c.text;
}

namespace {

// Must already be in the form href() writes, because the tests compare resolved URLs with this
// text character by character.
constexpr char k_newtab[] = "velok://app/newtab.html?host=";

// Copies the engine id into the search callback, so the callback stays valid after this function
// returns. The new-tab callback dereferences the parse result unchecked and so relies on k_newtab
// being a valid URL.
address::AddressContext context(std::string engine)
{
    return { [engine](std::string_view q) { return address::search_url(engine, q); },
        [] { return *core::Url::parse(k_newtab); } };
}

// Takes text that is already encoded. The expected values are thus written out by hand and do not
// depend on the encoder under test.
std::string google(std::string_view encoded)
{
    return "https://www.google.com/search?q=" + std::string(encoded);
}

} // namespace

TEST(ResolveAddress, TypedTextToUrl)
{
    // The page addresses have no trailing slash. A bare "@AI" is still expected as chat + "/",
    // because the resolver returns a parsed URL and href() writes the empty path as "/".
    const std::string chat(address::k_chat_page);
    const std::string tr(address::k_translate_page);
    const struct
    {
        const char *typed;
        // A std::string and not a pointer, since many rows build their value at run time with
        // google() or by joining a page address and a query.
        std::string expected;
    } cases[] = {
        // Empty and blank texts open the new-tab page.
        { "", k_newtab }, { " \t\u00A0\u3000", k_newtab },
        // A scheme of any kind stays as typed.
        { "https://example.com/a?b#c", "https://example.com/a?b#c" },
        { "HTTP://Example.COM", "http://example.com/" },
        { "svn+ssh://host/repo", "svn+ssh://host/repo" },
        { "ftp://files.example/x", "ftp://files.example/x" },
        { "http://[::1]:8080/", "http://[::1]:8080/" }, { "about:blank", "about:blank" },
        { "data:text/plain,hi", "data:text/plain,hi" },
        { "file:///etc/hosts", "file:///etc/hosts" },
        { "About:blank", google("About%3Ablank") }, // that test is case-sensitive
        // Bare domains get https.
        { "example.com", "https://example.com/" },
        { "example.com:8080/path", "https://example.com:8080/path" },
        { "node.js", "https://node.js/" }, { "  example.com  ", "https://example.com/" },
        { "пример.рф", "https://xn--e1afmkfd.xn--p1ai/" },
        { "Bücher.de/ä", "https://xn--bcher-kva.de/%C3%A4" }, { "example.c", google("example.c") },
        { "example.123", google("example.123") },
        // localhost and digits-and-dots get http; the URL parser reads the number forms.
        { "localhost", "http://localhost/" }, { "localhost:3000/x", "http://localhost:3000/x" },
        { "LOCALHOST", google("LOCALHOST") }, { "192.168.0.1:8080", "http://192.168.0.1:8080/" },
        { "3.14", "http://3.0.0.14/" }, { "0x7f.1", google("0x7f.1") }, // not digits and dots only
        { "1.2.3.4.5", google("1.2.3.4.5") }, // not an IPv4 address, so it does not parse
        { "127.1/a b", "http://127.0.0.1/a%20b" }, { "[::1]:8080", google("%5B%3A%3A1%5D%3A8080") },
        // White space means a search.
        { "hello example.com", google("hello+example.com") },
        { "what is 2+2", google("what+is+2%2B2") },
        { "mailto:someone@example.com", google("mailto%3Asomeone%40example.com") },
        { "как дела", google("%D0%BA%D0%B0%D0%BA+%D0%B4%D0%B5%D0%BB%D0%B0") },
        { "погода", google("%D0%BF%D0%BE%D0%B3%D0%BE%D0%B4%D0%B0") },
        { "100%s", google("100%25s") },
        // Shortcuts come before every other rule.
        { "@ai what is a monad", chat + "/?q=what+is+a+monad" }, { "@AI", chat + "/" },
        { "  @перевод привет ", tr + "/?q=%D0%BF%D1%80%D0%B8%D0%B2%D0%B5%D1%82" },
        { "@gpt hi", google("%40gpt+hi") },
        { "@example.com", "https://example.com/" }, // no shortcut word, but a domain
    };
    const auto ctx = context("google");
    for (const auto &c : cases)
        EXPECT_EQ(address::resolve_address(address::TypedAddress(c.typed), ctx).href(), c.expected)
            << c.typed;
}

TEST(ResolveAddress, SearchesGoToTheChosenProviderOrTheFirst)
{
    EXPECT_EQ(address::resolve_address(address::TypedAddress("a b"), context("yandex")).href(),
        "https://yandex.ru/search/?text=a+b");
    // An unknown engine id is not an error: search_url falls back to the first provider of its
    // table.
    EXPECT_EQ(address::resolve_address(address::TypedAddress("a b"), context("nonexistent")).href(),
        "https://findara.app/?value=a+b");
}

TEST(ResolveAddress, UnparsableSearchFallsBackToTheNewTabPage)
{
    // "::" does not parse as a URL. The input "a b" contains a space, so it reaches this search
    // callback and not one of the earlier rules.
    const address::AddressContext broken { [](std::string_view) { return std::string("::"); },
        [] { return *core::Url::parse(k_newtab); } };
    EXPECT_EQ(address::resolve_address(address::TypedAddress("a b"), broken).href(), k_newtab);
}

TEST(IsHttps, SchemesThatCanServeAsABase)
{
    const struct
    {
        const char *url;
        bool expected;
    } cases[] = {
        { "http://127.0.0.1:5173/index.html", true },
        { "https://example.com/", true },
        { "velok://app/index.html", true },
        { "velok:index.html", false },
        { "file:///tmp/index.html", false },
        { "about:blank", false },
        { "data:text/html,x", false },
        { "ftp://example.com/", false },
    };
    for (const auto &c : cases) {
        const auto parsed = core::Url::parse(c.url);
        // Stops the test on a row that does not parse, because the next line dereferences the
        // result.
        ASSERT_TRUE(parsed) << c.url;
        EXPECT_EQ(address::is_https(*parsed), c.expected) << c.url;
        EXPECT_EQ(address::keep_if_https(parsed).has_value(), c.expected) << c.url;
    }
    // A failed parse may be handed straight to keep_if_https and comes out empty, so callers need
    // no check in between.
    EXPECT_FALSE(address::keep_if_https(core::Url::parse("not a url")));
}

TEST(LenientUrl, Table)
{
    const std::vector<std::pair<const char *, const char *>> cases = {
        { "  example.org/a \t", "https://example.org/a" },
        { "HTTP://x.org", "http://x.org/" },
        { "HtTpS://X.org/P", "https://x.org/P" },
        { "about:blank", "about:blank" },
        { "data:text/plain,hi", "data:text/plain,hi" },
        { "file:///tmp/a", "file:///tmp/a" },
        { "\u3000пример.рф\u00a0", "https://xn--e1afmkfd.xn--p1ai/" },
        { "localhost:8080", "https://localhost:8080/" },
        { "3.14", "https://3.0.0.14/" },
        { "ftp://x.org", "https://ftp//x.org" },
        { "mailto:a@b.c", "https://mailto:a@b.c/" },
        { "   ", "!URL is empty" },
        { "", "!URL is empty" },
        { "http://", "!Bad URL http://: empty host" },
        { " http:// ", "!Bad URL http://: empty host" },
        { "http:", "!Bad URL http:: empty host" },
        { "a b.org", "!Bad URL a b.org: invalid domain character" },
        { "x.org:99999", "!Bad URL x.org:99999: invalid port number" },
        { "[::1", "!Bad URL [::1: invalid IPv6 address" },
        { "1.2.3.4.5", "!Bad URL 1.2.3.4.5: invalid IPv4 address" },
        { "xn--a.org", "!Bad URL xn--a.org: invalid international domain name" },
    };
    for (const auto &[input, expected] : cases) {
        auto url = address::parse_url(address::TypedAddress(input));
        EXPECT_EQ(url ? url->href() : "!" + url.error(), expected) << input;
    }
}
