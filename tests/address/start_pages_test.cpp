/*
 * Checks the URLs of the application's own pages and the tests that recognise them. app_url picks
 * a base from two candidates, and the new-tab and first-page URLs are built by replacing the file
 * name and query of that base. is_app_page goes the other way and compares a URL with the bases by
 * origin and path ending. first_page_action depends on the same bases to decide whether a
 * navigation is a command from the first page.
 */
#include <gtest/gtest.h>

#include "address/start_pages.h"

using namespace velok;
using address::AppBases;

TEST(AppUrl, SecondBaseThenUiPageThenOwnOrigin)
{
    EXPECT_EQ(address::app_url({}).href(), "velok://app/");
    EXPECT_EQ(address::app_url({ std::nullopt, "velok://app/index.html" }).href(),
        "velok://app/index.html");
    EXPECT_EQ(address::app_url({ std::nullopt, "about:blank" }).href(), "velok://app/");
    EXPECT_EQ(address::app_url({ std::nullopt, "garbage" }).href(), "velok://app/");
    EXPECT_EQ(address::app_url({ "http://127.0.0.1:5173/", "velok://app/index.html" }).href(),
        "http://127.0.0.1:5173/");
}

// Scheme, host and port must all agree with the base, while the directory is free:
// "/deeper/path/newtab.html" matches. The query and fragment are left out of the comparison.
TEST(IsAppPage, SameOriginAndPathEnding)
{
    const AppBases ui { std::nullopt, "velok://app/index.html" };
    const AppBases dev { std::nullopt, "http://127.0.0.1:80/ui/index.html" };
    const struct
    {
        // A reference, so ui and dev must outlive the table. They are declared before it for that
        // reason.
        const AppBases &bases;
        const char *url;
        bool expected;
    } cases[] = {
        { ui, "velok://app/newtab.html", true },
        { ui, "velok://app/newtab.html?host=x&search=y#z", true },
        { ui, "velok://app/deeper/path/newtab.html", true },
        { ui, "velok://other/newtab.html", false },
        { ui, "velok://app:81/newtab.html", false },
        { ui, "https://app/newtab.html", false },
        { ui, "velok://app/newtab.htm", false },
        { ui, "velok://app/first-page.html", false },
        { ui, "not a url", false },
        { dev, "http://127.0.0.1/newtab.html", true }, // port 80 is the default
        { dev, "http://127.0.0.1:8080/newtab.html", false },
        { dev, "http://localhost/newtab.html", false },
    };
    for (const auto &c : cases)
        EXPECT_EQ(address::is_app_page(c.bases, c.url, "/newtab.html"), c.expected) << c.url;
    EXPECT_FALSE(address::is_app_page({}, "velok://app/newtab.html", "/newtab.html"));
    // The first base is enough for a match, although the second has a different origin.
    EXPECT_TRUE(address::is_app_page(
        { "velok://app/", "http://x/" }, "velok://app/newtab.html", "/newtab.html"));
}

// The engine id is looked up in the provider table, and the page receives the template and the
// title instead of the id. An unknown id gives the first row, as in a search. The template's "%s"
// travels as "%25s", and the "#" of a colour must become "%23", or it would start the fragment.
TEST(NewtabUrl, QueryCarriesProviderAndLook)
{
    const address::NewtabLook look { "", "google", "system", "#e8572a", "gradient", "en" };
    EXPECT_EQ(address::newtab_url(address::app_url({}), look).href(),
        "velok://app/newtab.html?host=&search=https%3A%2F%2Fwww.google.com%2Fsearch%3Fq%3D%25s"
        "&engine=Google&theme=system&accent=%23e8572a&newtabBg=gradient&language=en");
    const address::NewtabLook infra { "corp.example", "unknown", "dark", "", "", "ru" };
    // The base's file name, query and fragment are all replaced, so "index.html?x=1#y" leaves no
    // trace in the result.
    EXPECT_EQ(address::newtab_url(*core::Url::parse("velok://app/index.html?x=1#y"), infra).href(),
        "velok://app/"
        "newtab.html?host=corp.example&search=https%3A%2F%2Ffindara.app%2F%3Fvalue%3D%25s"
        "&engine=Findara&theme=dark&accent=&newtabBg=&language=ru");
    const address::NewtabLook yandex { "", "yandex", "", "", "", "" };
    // Tests only the first two letters of the Cyrillic title, which is enough to show that it is
    // sent as percent-encoded UTF-8.
    EXPECT_NE(address::newtab_url(address::app_url({}), yandex).href().find("&engine=%D0%AF%D0%BD"),
        std::string::npos);
}

TEST(FirstPageUrl, LanguageInTheQuery)
{
    EXPECT_EQ(address::first_page_url(address::app_url({}), "de").href(),
        "velok://app/first-page.html?language=de");
    // The directory "/ui/" and the port are kept, and just the last path segment changes.
    EXPECT_EQ(
        address::first_page_url(*core::Url::parse("http://127.0.0.1:5173/ui/index.html"), "en")
            .href(),
        "http://127.0.0.1:5173/ui/first-page.html?language=en");
}

TEST(InfraHomeUrl, StartPageOrTheDashboard)
{
    const struct
    {
        const char *start_url;
        std::optional<std::string> expected;
    } cases[] = {
        { "https://portal.corp.example/start", "https://portal.corp.example/start" },
        { "http://portal.corp.example", "http://portal.corp.example/" },
        { "portal.corp.example", "https://portal.corp.example/" },
        { "httpbin.corp.example/x", "https://httpbin.corp.example/x" },
        { "", "https://pwa.corp.example/" },
        { "https://[bad", std::nullopt },
    };
    for (const auto &c : cases) {
        const auto got = address::infra_home_url("corp.example", c.start_url);
        // Both sides become optional strings, so a failed result equals std::nullopt and one
        // comparison serves every row.
        EXPECT_EQ(got ? std::optional(got->href()) : std::nullopt, c.expected) << c.start_url;
    }
}

// The empty piece between "&&" is skipped, but "c" without "=" is kept with an empty value.
// Repeated names are not merged, which is why the result is a list of pairs and not a map.
TEST(FormPairs, DecodedInOrder)
{
    using Pairs = std::vector<std::pair<std::string, std::string>>;
    EXPECT_EQ(address::form_pairs("a=1&b=x+y%21&&c&a=2"),
        (Pairs { { "a", "1" }, { "b", "x y!" }, { "c", "" }, { "a", "2" } }));
    EXPECT_TRUE(address::form_pairs("").empty());
}

// The two results are separate: take_over says the navigation is handled here and not loaded, and
// run names the action to start. An action URL opened from elsewhere is taken over with nothing to
// run, so other pages cannot trigger it. If "action" is repeated, the first one counts.
TEST(FirstPageAction, OnlyTheUserOnTheFirstPageStartsIt)
{
    const AppBases ui { std::nullopt, "velok://app/index.html" };
    const struct
    {
        const char *target;
        bool from_first_page;
        bool take_over;
        std::optional<std::string> run;
    } cases[] = {
        { "velok://app/first-page.html?action=import", true, true, "import" },
        { "velok://app/first-page.html?x=1&action=import&action=y", true, true, "import" },
        { "velok://app/first-page.html?action=other", true, true, "other" },
        // From anywhere else it neither loads nor runs.
        { "velok://app/first-page.html?action=import", false, true, std::nullopt },
        { "velok://app/first-page.html?language=en", true, false, std::nullopt },
        { "velok://app/newtab.html?action=import", true, false, std::nullopt },
        { "https://evil.example/first-page.html?action=import", true, false, std::nullopt },
    };
    for (const auto &c : cases) {
        const auto got
            = address::first_page_action(ui, *core::Url::parse(c.target), c.from_first_page);
        EXPECT_EQ(got.take_over, c.take_over) << c.target;
        EXPECT_EQ(got.run, c.run) << c.target;
    }
    // Without bases the target is not recognised as the first page, so the navigation is left
    // alone even with from_first_page set.
    EXPECT_FALSE(address::first_page_action(
        {}, *core::Url::parse("velok://app/first-page.html?action=import"), true)
                     .take_over);
}
