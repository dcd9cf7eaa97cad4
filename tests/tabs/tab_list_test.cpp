/*
 * Builds one row per case, passes all of them to build_tab_list in a single call, and compares
 * each resulting entry with the case at the same index. The active id, the key order and the empty
 * list are checked on the same function.
 */
#include <gtest/gtest.h>

#include "tabs/tab_list.h"

namespace velok::tabs {
namespace {

TEST(TabList, TitlesAndAddressesOfStartPages)
{
    auto app_page = [](const QString &url, std::string_view path) {
        // A prefix match, so newtab.html?x=1 still counts as newtab.html.
        return url.startsWith(
            QStringLiteral("velok://app") + QString::fromUtf8(path.data(), qsizetype(path.size())));
    };
    struct Case
    {
        const char *url;
        const char *title;
        bool loading;
        // An untitled new-tab page shows its address while loading and the new-tab name
        // afterwards; an untitled web page keeps its address.
        const char *list_title;
        const char *list_url;
    } cases[] = {
        { "velok://app/newtab.html?x=1", "", false, "Новая вкладка", "" },
        { "velok://app/newtab.html", "Page", true, "Page", "" },
        { "velok://app/newtab.html", "", true, "velok://app/newtab.html", "" },
        { "velok://app/first-page.html", "Page", true, "Добро пожаловать", "" },
        { "about:blank", "", false, "Новая вкладка", "" },
        { "", "", false, "Новая вкладка", "" },
        { "https://a.example/newtab.html", "", false, "https://a.example/newtab.html",
            "https://a.example/newtab.html" },
        { "https://a.example/", "A", false, "A", "https://a.example/" },
    };
    std::vector<TabRow> rows;
    // Ids follow row order from 10, so active id 11 belongs to index 1.
    std::uint32_t id = 10;
    for (const Case &c : cases)
        rows.push_back(
            { id++, QString::fromUtf8(c.title), QString::fromUtf8(c.url), {}, c.loading });
    const json list = build_tab_list(rows, 11, app_page);
    // Must stop the test on a mismatch, since indexing a const JSON array past its end is
    // undefined.
    ASSERT_EQ(list["tabs"].size(), std::size(cases));
    EXPECT_EQ(list.begin().key(), "activeId");
    EXPECT_EQ(list["activeId"], 11);
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const json &tab = list["tabs"][i];
        EXPECT_EQ(tab["title"], cases[i].list_title) << i;
        EXPECT_EQ(tab["url"], cases[i].list_url) << i;
        EXPECT_EQ(tab["index"], i);
        EXPECT_EQ(tab["active"], i == 1);
        EXPECT_EQ(tab["audible"], false);
    }
    std::vector<std::string> keys;
    for (auto it = list["tabs"][0].begin(); it != list["tabs"][0].end(); ++it)
        keys.push_back(it.key());
    EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
    // Without an active tab the id is written as null, not left out.
    EXPECT_EQ(build_tab_list({}, std::nullopt, app_page).dump(), R"({"activeId":null,"tabs":[]})");
}

} // namespace
} // namespace velok::tabs
