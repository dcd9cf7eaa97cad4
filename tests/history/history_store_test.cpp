/*
 * Drives a history store over a temporary folder, with its file access going through a recorder
 * that counts, delays or fails writes. Tests change the list by the store's calls or directly
 * through with_data, then check the list, a query's answer or the files. Visits are dated by a
 * clock the fixture moves by hand, while the background saver runs in real time and is awaited
 * with wait_until. A change is written by that saver after a delay, or at once by save_history;
 * close ends the saver's work. The search index and its lists are checked against plain full reads
 * and a std::set.
 */
#include <QDir>
#include <QFileInfo>

#include <future>
#include <gtest/gtest.h>
#include <random>
#include <set>
#include <thread>

#include "core/url.h"
#include "history/downloads.h"
#include "history/history_store.h"
#include "history/visit_index.h"
#include "history_files_fixture.h"
#include "support/log_watch.h"

using namespace velok;
using namespace velok::history;
using velok::test::RecordingFiles;
using velok::test::TempFolder;
using velok::test::wait_until;

namespace {

// Start of the hand-moved clock, in milliseconds; expected times are written as offsets from it.
constexpr std::int64_t k_start = 1700000000000;

// A store opened here calls back into the fixture for its time, so it must not outlive the test.
// Tests hold it in a local variable, which goes before the fixture's members do.
class HistoryStoreTest : public ::testing::Test
{
protected:
    // The clock is put in place after the load and before a test can record anything, so each
    // visit made through this store gets a time the test knows.
    std::shared_ptr<HistoryStore> open()
    {
        auto s = HistoryStore::load(dir.file("history"), files.files());
        s->wait_loaded();
        s->set_clock([this] { return clock.load(); });
        return s;
    }
    // Gives a copy, oldest visit first, so back() is the newest. Later changes in the store do not
    // reach a copy already taken.
    std::vector<Visit> visits(HistoryStore &s)
    {
        return s.with_data([](HistoryData &d) { return d.visits; });
    }
    // Keeps the order of the answer, which is newest first and so the reverse of visits().
    std::vector<std::string> urls(const json &result)
    {
        std::vector<std::string> out;
        for (const json &item : result["items"])
            out.push_back(item["url"].get<std::string>());
        return out;
    }

    TempFolder dir;
    RecordingFiles files;
    // Atomic, so the store may read it from whichever thread asks for the time.
    std::atomic<std::int64_t> clock { k_start };
};

TEST_F(HistoryStoreTest, LoadingAnEmptyFolderCreatesItAndStartsIdsAtOne)
{
    auto s = open();
    EXPECT_TRUE(QDir(dir.file("history")).exists());
    s->record_visit("https://a.example/", "A");
    ASSERT_EQ(visits(*s).size(), 1u);
    EXPECT_EQ(visits(*s)[0].id, 1u);
}

// While a large history is read, nothing that the window does waits for it: the list answers
// that it is loading, the downloads (read first) are there, and visits, title changes and
// removals made meanwhile are made in turn once the visits are read, after those of the file.
TEST_F(HistoryStoreTest, WhatComesWhileTheVisitsAreReadDoesNotWaitForThem)
{
    dir.write("history/visits.json",
        R"([{"id":3,"url":"https://old.example/","title":"Old","time":5},)"
        R"({"id":4,"url":"https://gone.example/","title":"Gone","time":6}])");
    dir.write("history/downloads.json",
        R"([{"id":9,"url":"https://f.example/a","path":"/d/a","name":"a","time":7,"state":"done"}])");
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    history::HistoryFiles slow = files.files();
    // Only the read of visits.json is blocked, until the promise is kept. The future is captured
    // by value, so the reader has its own handle on it.
    slow.read = [released](const QString &path) {
        if (QFileInfo(path).fileName() == QLatin1String("visits.json"))
            released.wait();
        return core::read_file(path);
    };
    // Not open(), which waits for the load: the release comes later in this same thread, so that
    // wait would never end.
    auto s = HistoryStore::load(dir.file("history"), slow);

    const auto started = std::chrono::steady_clock::now();
    const json listed = s->query_history("", std::nullopt, 0, 100);
    EXPECT_EQ(listed["loading"], true);
    EXPECT_EQ(listed["items"].size(), 0u);
    EXPECT_FALSE(s->loaded());
    // The downloads are read in the background too, so they may take a moment to appear, though
    // not until the visits are there.
    ASSERT_TRUE(wait_until([&] { return query_downloads(*s, "").size() == 1; }, 2000));
    s->record_visit("https://new.example/", "New");
    s->update_visit_title("https://old.example/", "Old, renamed");
    // Visit 4 is still only in the file, so the store has to remember this removal and make it
    // after the read.
    s->remove_visits({ 4 });
    // The limit covers all the calls above, including the wait for the downloads. The visits are
    // still blocked here, so a call that waited for them would hang.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(100));
    EXPECT_FALSE(s->loaded());

    release.set_value();
    s->wait_loaded();
    // The file gives visits 3 and 4; then the new visit is added, 3 gets its new title and 4 is
    // removed. Two are left, the new one first.
    const json items = s->query_history("", std::nullopt, 0, 100)["items"];
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[0]["url"], "https://new.example/");
    // Its id goes on from the greatest in both files.
    EXPECT_EQ(items[0]["id"], 10);
    EXPECT_EQ(items[1]["url"], "https://old.example/");
    EXPECT_EQ(items[1]["title"], "Old, renamed");
    // Once loaded, the answer has no "loading" entry at all, rather than one set to false.
    EXPECT_FALSE(s->query_history("", std::nullopt, 0, 100).contains("loading"));
    s->close();
}

TEST_F(HistoryStoreTest, LoadingContinuesAfterTheGreatestIdAndFailsCutOffDownloads)
{
    dir.write("history/visits.json",
        R"([{"id":3,"url":"https://a.example/","title":"","time":1},)"
        R"({"id":9,"url":"https://b.example/","title":"","time":2}])");
    dir.write("history/downloads.json",
        R"([{"id":12,"url":"u","path":"/p","name":"p","time":3,"state":"progress"}])");
    auto s = open();
    auto d = s->with_data([](HistoryData &data) { return data; });
    // Visits and downloads share one row of ids: the greatest is 9 among the visits and 12 among
    // the downloads, so the next is 13.
    EXPECT_EQ(d.next_id, 13u);
    ASSERT_EQ(d.downloads.size(), 1u);
    // A download still in progress in the file belongs to a run that has ended, so nothing will
    // carry it on.
    EXPECT_EQ(d.downloads[0].state, "failed");
    EXPECT_FALSE(s->save_scheduled()); // not rewritten for that
}

TEST_F(HistoryStoreTest, ABadFileEmptiesOnlyItsOwnList)
{
    // The entry has no title, which is enough to refuse the whole visits list; the icons are still
    // taken from their own file.
    dir.write("history/visits.json", R"([{"id":3,"url":"https://a.example/","time":1}])");
    dir.write("history/icons.json", R"({"a.example":"data:image/png;base64,AA"})");
    auto s = open();
    auto d = s->with_data([](HistoryData &data) { return data; });
    EXPECT_TRUE(d.visits.empty());
    EXPECT_EQ(d.icons.size(), 1u);
}

// One row: the time between two visits to the same address, the second visit's title, and what the
// list holds afterwards. The count includes the visit to another site made in between, so 2 means
// merged and 3 means added.
struct MergeCase
{
    std::int64_t gap_ms;
    const char *second_title;
    std::size_t visits;
    const char *title;
};

class VisitMerging : public HistoryStoreTest, public ::testing::WithParamInterface<MergeCase>
{
};

TEST_P(VisitMerging, ARepeatWithinThirtyMinutesMovesTheVisit)
{
    const MergeCase &c = GetParam();
    auto s = open();
    s->record_visit("https://a.example/", "First");
    // This visit in between makes the repeat look past the newest entry, and lets the move to the
    // end be seen.
    s->record_visit("https://b.example/", "B");
    clock += c.gap_ms;
    s->record_visit("https://a.example/", c.second_title);
    const auto v = visits(*s);
    ASSERT_EQ(v.size(), c.visits);
    EXPECT_EQ(v.back().url, "https://a.example/");
    EXPECT_EQ(v.back().time, k_start + c.gap_ms);
    // A merged repeat without a title keeps the earlier one; a new visit without a title stays
    // untitled.
    EXPECT_EQ(v.back().title, c.title);
    if (c.visits == 2)
        EXPECT_EQ(v.back().id, 1u); // the same visit, moved to the end
    else
        EXPECT_EQ(v.back().id, 3u);
}

// 1,800,000 ms is exactly thirty minutes and no longer merges, while one millisecond less still
// does. The row at 1,800,000 also shows that the title "First" is not carried over to a separate
// visit.
INSTANTIATE_TEST_SUITE_P(Table, VisitMerging,
    ::testing::Values(MergeCase { 600000, "Second", 2, "Second" },
        MergeCase { 600000, "", 2, "First" }, MergeCase { 1799999, "", 2, "First" },
        MergeCase { 1800000, "", 3, "" }, MergeCase { 7200000, "Later", 3, "Later" }));

TEST_F(HistoryStoreTest, OnlyWebAddressesWithAHostAreRecorded)
{
    auto s = open();
    for (const char *url : { "about:blank", "file:///etc/passwd", "data:text/html,x", "http://",
             "example.com", "ftp://a.example/", "velok://app/index.html" })
        s->record_visit(url, "x");
    EXPECT_TRUE(visits(*s).empty());
    s->record_visit("http://127.0.0.1:8080/p", "x");
    EXPECT_EQ(visits(*s).size(), 1u);
}

TEST_F(HistoryStoreTest, TheListNeverHoldsMoreThanTwentyThousandVisits)
{
    auto s = open();
    // The loop runs 20,001 times with a different address each time, so nothing merges and exactly
    // one visit is over the limit. The oldest, /0, is the one dropped.
    for (int n = 0; n <= 20000; ++n)
        s->record_visit("https://a.example/" + std::to_string(n), "");
    const auto v = visits(*s);
    ASSERT_EQ(v.size(), 20000u);
    EXPECT_EQ(v.front().url, "https://a.example/1");
    EXPECT_EQ(v.back().url, "https://a.example/20000");
}

TEST_F(HistoryStoreTest, TitleUpdatesLookAtTheFiftyNewestVisits)
{
    auto s = open();
    // The 50 visits that follow make this the 51st newest, one beyond reach. The visit to /0, at
    // index 1, is the 50th newest and can still be given a title.
    s->record_visit("https://old.example/", "Old");
    for (int n = 0; n < 50; ++n)
        s->record_visit("https://a.example/" + std::to_string(n), "");
    s->update_visit_title("https://old.example/", "New");
    EXPECT_EQ(visits(*s).front().title, "Old");

    s->update_visit_title("https://a.example/0", "Now titled");
    EXPECT_EQ(visits(*s)[1].title, "Now titled");
    s->update_visit_title("https://a.example/1", "");
    EXPECT_EQ(visits(*s)[2].title, "");
    // The search finds the new title, so a title change must reach the index as well as the list.
    // Letter case does not matter.
    EXPECT_EQ(s->query_history("now TITLED", std::nullopt, 0, 10)["items"].size(), 1u);
}

TEST_F(HistoryStoreTest, AnUnchangedTitleMarksNothing)
{
    auto s = open();
    s->record_visit("https://a.example/", "Same");
    ASSERT_TRUE(s->save_history());
    EXPECT_EQ(files.writes("visits.json"), 1);
    // The same title again must not mark the file as changed, or the save below would write it a
    // second time.
    s->update_visit_title("https://a.example/", "Same");
    ASSERT_TRUE(s->save_history());
    EXPECT_EQ(files.writes("visits.json"), 1);
}

TEST_F(HistoryStoreTest, QueriesFilterByTextPeriodAndLimit)
{
    auto s = open();
    s->record_visit("https://news.example/today", "Morning NEWS");
    clock += 1000;
    s->record_visit("https://shop.example/news-letter", "Shop");
    clock += 1000;
    s->record_visit("https://other.example/", "Другое ЗАГЛАВИЕ");
    clock += 1000;
    s->record_visit("https://plain.example/", "");
    // The time of the second visit, used to show which end of a period is included.
    const std::int64_t t1 = k_start + 1000;

    struct Case
    {
        const char *query;
        std::optional<std::int64_t> before;
        std::int64_t since;
        std::uint64_t limit;
        std::vector<std::string> urls;
    };
    // Queries are trimmed and compared without letter case, in Cyrillic too, against both title
    // and address. The period includes `since` and leaves out `before`: from t1 until t1 + 1000
    // only the visit made at t1 is found. A limit of 0 still gives one item.
    const Case cases[] = {
        { "", std::nullopt, 0, 100,
            { "https://plain.example/", "https://other.example/",
                "https://shop.example/news-letter", "https://news.example/today" } },
        { "  NEWS ", std::nullopt, 0, 100,
            { "https://shop.example/news-letter", "https://news.example/today" } },
        { "заглавие", std::nullopt, 0, 100, { "https://other.example/" } },
        { "plain.EX", std::nullopt, 0, 100, { "https://plain.example/" } },
        { "https", std::nullopt, 0, 2, { "https://plain.example/", "https://other.example/" } },
        { "", std::nullopt, 0, 0, { "https://plain.example/" } },
        { "", t1, 0, 100, { "https://news.example/today" } },
        { "", std::nullopt, t1, 100,
            { "https://plain.example/", "https://other.example/",
                "https://shop.example/news-letter" } },
        { "", t1 + 1000, t1, 100, { "https://shop.example/news-letter" } },
        { "missing", std::nullopt, 0, 100, {} },
    };
    for (const Case &c : cases) {
        const json r = s->query_history(c.query, c.before, c.since, c.limit);
        EXPECT_EQ(urls(r), c.urls) << "query '" << c.query << "'";
        // The total is that of the whole list, not of the matches, so it is 4 even where nothing
        // is found.
        EXPECT_EQ(r["total"], 4);
    }
}

TEST_F(HistoryStoreTest, LimitsAreClampedToOneAndFiveHundred)
{
    auto s = open();
    // 600 visits are more than the upper limit, so the 500 returned come from the limit and not
    // from a short list.
    for (int n = 0; n < 600; ++n)
        s->record_visit("https://a.example/" + std::to_string(n), "");
    EXPECT_EQ(s->query_history("", std::nullopt, 0, 1000)["items"].size(), 500u);
    EXPECT_EQ(s->query_history("", std::nullopt, 0, 0)["items"].size(), 1u);
}

TEST_F(HistoryStoreTest, ItemsCarryHostAndIcon)
{
    auto s = open();
    s->record_visit("https://WWW.Icon.example/a", "");
    s->record_visit("http://[::1]:8000/", "");
    // Set from another page of the site and in other letter case than the visit. Icons are kept by
    // host, so the visit still finds it.
    s->set_site_icon("https://www.icon.example/b", "data:image/png;base64,AAAA");
    const json items = s->query_history("", std::nullopt, 0, 10)["items"];
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[0]["host"], "[::1]");
    // A visit without an icon carries a null entry, so the reader of an item can count on the key
    // being there.
    EXPECT_TRUE(items[0]["icon"].is_null());
    EXPECT_EQ(items[1]["host"], "www.icon.example");
    EXPECT_EQ(items[1]["icon"], "data:image/png;base64,AAAA");
    EXPECT_EQ(items[1]["id"], 1);
    EXPECT_EQ(items[1]["time"], k_start);
}

// The host of a listed visit is read from its address's text where that is plain: each form,
// plain or not, gives what the URL parser gives.
TEST(UrlHostTest, GivesTheParsersHostForEveryForm)
{
    const char *const urls[] = { "https://site12.example/news/1", "http://a.b-c.example:8080/x?y#z",
        "https://a.example", "http://a.example?x=1", "http://a.example#top", "http://-a-.example/",
        "http://a.example:0080/", "http://a.example:65535/", "http://123.example.com/",
        "http://a.example.123abc/",
        // Left to the parser: each one's host differs from its text, or it has none.
        "http://EXAMPLE.com/", "http://user@a.example/", "http://a.example:80@b.example/",
        "http://a.example:99999/", "http://a.example:65536/", "http://a.example:/",
        "http://a.example:8o/", "http://127.0.0.1:8080/", "http://127.1/", "http://0x7f.1/",
        "http://a.1/", "http://xn--80ak6aa92e.com/", "http://xn--zz.com/", "http://a..b/",
        "http://a.example./", "http://a%2eexample/", "http://a.example\\b/", "https://[::1]:8080/",
        "http://a.example\t/", " http://a.example/", "http://ex\tample.com/", "ftp://a.example/",
        "http:///a.example/", "http://:80/", "HTTP://a.example/", "http://a.example x/",
        "http://\xd0\xbf\xd1\x80\xd0\xb8\xd0\xbc\xd0\xb5\xd1\x80.example/" };
    for (const char *url : urls) {
        // Where the parser refuses an address, url_host must give an empty string.
        const auto parsed = core::Url::parse(url);
        EXPECT_EQ(url_host(url), parsed ? parsed->hostname() : std::string()) << url;
    }
}

TEST_F(HistoryStoreTest, SiteIconsMustBeSmallImageDataUrls)
{
    auto s = open();
    const std::string prefix = "data:image/";
    struct Case
    {
        std::string url;
        std::string data;
        bool kept;
    };
    // The length limit covers the whole data URL: with the prefix, 24,000 characters are kept and
    // 24,001 are not. The prefix must match in lower case and include the slash, but nothing has
    // to follow it.
    const Case cases[] = {
        { "https://a.example/", "data:image", false },
        { "https://b.example/", prefix, true },
        { "https://c.example/", prefix + std::string(24000 - prefix.size(), 'A'), true },
        { "https://d.example/", prefix + std::string(24001 - prefix.size(), 'A'), false },
        { "https://e.example/", "data:text/plain,aaaaaaaaaaaa", false },
        { "https://f.example/", "DATA:IMAGE/png;base64,AAAA", false },
        { "not a url", "data:image/png;base64,AAAA", false },
    };
    for (const Case &c : cases) {
        s->set_site_icon(c.url, c.data);
        // An address that cannot be parsed has an empty host, so this also checks that no icon was
        // stored under an empty name.
        const bool kept
            = s->with_data([&](HistoryData &d) { return d.icons.count(url_host(c.url)) != 0; });
        EXPECT_EQ(kept, c.kept) << c.url;
    }
}

TEST_F(HistoryStoreTest, TheSameIconTwiceIsWrittenOnce)
{
    auto s = open();
    s->set_site_icon("https://a.example/", "data:image/png;base64,AAAA");
    ASSERT_TRUE(s->save_history());
    // Another page of the same host with the same icon changes nothing, so the second save has
    // nothing to write.
    s->set_site_icon("https://a.example/x", "data:image/png;base64,AAAA");
    ASSERT_TRUE(s->save_history());
    EXPECT_EQ(files.writes("icons.json"), 1);
}

TEST_F(HistoryStoreTest, AFullIconMapIsPrunedToTheHostsOfRecentVisits)
{
    auto s = open();
    const std::string icon = "data:image/png;base64,AAAA";
    // 1,500 hosts with icons; only the first 10 were visited lately.
    for (int n = 0; n < 1500; ++n)
        s->set_site_icon("https://h" + std::to_string(n) + ".example/", icon);
    for (int n = 0; n < 10; ++n)
        s->record_visit("https://h" + std::to_string(n) + ".example/", "");
    // The map is full at 1,500, so this new host sets off the pruning. Hosts without a visit lose
    // their icons; the 10 visited ones stay and the new one joins them, which makes 11.
    s->set_site_icon("https://new.example/", icon);
    auto icons = s->with_data([](HistoryData &d) { return d.icons; });
    EXPECT_EQ(icons.size(), 11u);
    EXPECT_TRUE(icons.count("h9.example"));
    EXPECT_TRUE(icons.count("new.example"));
    EXPECT_FALSE(icons.count("h10.example"));
}

TEST_F(HistoryStoreTest, AFullIconMapOfRecentHostsTakesNoNewHost)
{
    auto s = open();
    const std::string icon = "data:image/png;base64,AAAA";
    for (int n = 0; n < 1500; ++n) {
        s->record_visit("https://h" + std::to_string(n) + ".example/", "");
        s->set_site_icon("https://h" + std::to_string(n) + ".example/", icon);
    }
    // Each of the 1,500 hosts has been visited, so pruning frees no place and the new host is
    // turned away. The map never grows past its limit.
    s->set_site_icon("https://new.example/", icon);
    auto icons = s->with_data([](HistoryData &d) { return d.icons; });
    EXPECT_EQ(icons.size(), 1500u);
    EXPECT_FALSE(icons.count("new.example"));
    // A known host still gets its new icon.
    s->set_site_icon("https://h3.example/", icon + "BB");
    EXPECT_EQ(s->with_data([](HistoryData &d) { return d.icons["h3.example"]; }), icon + "BB");
}

// One row: the start of the period to clear, how many of the two visits remain, and whether the
// icons do.
struct ClearCase
{
    const char *what;
    std::int64_t since;
    std::size_t visits_left;
    bool icons_left;
};

class HistoryClearing : public HistoryStoreTest, public ::testing::WithParamInterface<ClearCase>
{
};

TEST_P(HistoryClearing, RemovesVisitsFromThePeriod)
{
    const ClearCase &c = GetParam();
    auto s = open();
    s->record_visit("https://a.example/", "");
    // The visits lie one hour apart, at k_start and k_start + 3,600,000, so a start between them
    // separates the two.
    clock += 3600000;
    s->record_visit("https://b.example/", "");
    s->set_site_icon("https://b.example/", "data:image/png;base64,AAAA");
    // Brings each file to one write, so a count of 2 at the end can only come from the clearing.
    ASSERT_TRUE(s->save_history());
    s->clear_history(c.since);
    EXPECT_EQ(visits(*s).size(), c.visits_left) << c.what;
    EXPECT_EQ(s->with_data([](HistoryData &d) { return !d.icons.empty(); }), c.icons_left)
        << c.what;
    ASSERT_TRUE(s->save_history());
    // Both files are written again even in the row where nothing was removed.
    EXPECT_EQ(files.writes("visits.json"), 2) << c.what;
    EXPECT_EQ(files.writes("icons.json"), 2) << c.what;
}

// Visits at or after the given time go: a start exactly at the second visit removes it and leaves
// one. Only a start of exactly 0 empties the icons; -5 removes both visits as well but leaves the
// icons.
INSTANTIATE_TEST_SUITE_P(Table, HistoryClearing,
    ::testing::Values(ClearCase { "all time", 0, 0, false }, ClearCase { "negative", -5, 0, true },
        ClearCase { "the last hour", k_start + 1800000, 1, true },
        ClearCase { "at a visit's time", k_start + 3600000, 1, true },
        ClearCase { "the future", k_start + 86400000, 2, true }));

TEST_F(HistoryStoreTest, RemovingByIdKeepsTheOthersInOrder)
{
    auto s = open();
    for (const char *u : { "https://a.example/", "https://b.example/", "https://c.example/" })
        s->record_visit(u, "");
    // 77 belongs to no visit and is passed over without disturbing the removal of 2.
    s->remove_visits({ 2, 77 });
    const auto v = visits(*s);
    ASSERT_EQ(v.size(), 2u);
    EXPECT_EQ(v[0].id, 1u);
    EXPECT_EQ(v[1].id, 3u);
}

TEST_F(HistoryStoreTest, ChangesAreSavedAboutASecondLaterInOneWritePerFile)
{
    auto s = open();
    // Taken before the first change, so the delay measured further down covers the whole burst.
    const auto changed = std::chrono::steady_clock::now();
    for (int n = 0; n < 10; ++n) {
        s->record_visit("https://a.example/" + std::to_string(n), "");
        s->set_site_icon("https://a.example/", "data:image/png;base64,A" + std::to_string(n));
    }
    EXPECT_TRUE(s->save_scheduled());
    // The next check takes visits.json as already written once icons.json is, so it relies on the
    // visits coming first within a save.
    ASSERT_TRUE(wait_until([&] { return files.writes("icons.json") == 1; }, 3000));
    EXPECT_EQ(files.writes("visits.json"), 1);
    // Not written at once: the first write came after most of the second.
    EXPECT_GE(files.first_write("visits.json") - changed, std::chrono::milliseconds(600));
    // Nothing in the downloads changed, and a save writes only the files marked as changed.
    EXPECT_EQ(files.writes("downloads.json"), 0);
    EXPECT_FALSE(s->save_scheduled());
    auto on_disk = parse_visits(dir.read("history/visits.json").toStdString());
    ASSERT_TRUE(on_disk);
    EXPECT_EQ(on_disk->size(), 10u);

    // A later change starts a new wait of its own.
    s->record_visit("https://b.example/", "");
    ASSERT_TRUE(wait_until([&] { return files.writes("visits.json") == 2; }, 3000));
    EXPECT_EQ(files.writes("icons.json"), 1);
}

TEST_F(HistoryStoreTest, AFailedWriteIsRetriedByTheNextSave)
{
    auto s = open();
    files.fail("visits.json", true);
    s->record_visit("https://a.example/", "");
    const auto r = s->save_history();
    ASSERT_FALSE(r);
    // The error names the file, so a caller can tell which of the three was not written.
    EXPECT_NE(r.error().find("visits.json"), std::string::npos);
    EXPECT_FALSE(dir.exists("history/visits.json"));

    files.fail("visits.json", false);
    s->with_data([](HistoryData &d) {
        d.downloads.push_back(Download { 5, "u", "/p", "p", 1, "done", 0, "", "" });
    });
    // A change made through with_data marks nothing by itself, so the file is named here. Only the
    // downloads are marked, yet the visits must be written too, because the failed save left them
    // marked.
    s->schedule_save(k_downloads_file);
    ASSERT_TRUE(s->save_history());
    EXPECT_TRUE(dir.exists("history/downloads.json"));
    EXPECT_TRUE(dir.exists("history/visits.json"));
}

// A failed save is told once while saves go on failing, and again when one fails after one
// that worked; what cannot be saved is known until it is, and a saver waiting to try again
// tries at once when asked.
TEST_F(HistoryStoreTest, AFailedSaveIsToldOnceAndAgainAfterASuccess)
{
    auto s = open();
    // The store may report a failure from the saver's thread, so the list of reports is guarded,
    // and its size is read under the same lock.
    std::mutex m;
    std::vector<std::string> told;
    s->on_save_failure([&](const std::string &reason) {
        std::lock_guard g(m);
        told.push_back(reason);
    });
    auto times_told = [&] {
        std::lock_guard g(m);
        return told.size();
    };
    EXPECT_FALSE(s->unsaved_failure());
    files.fail("visits.json", true);
    s->record_visit("https://a.example/", "");
    ASSERT_FALSE(s->save_history());
    ASSERT_FALSE(s->save_history());
    s->record_visit("https://b.example/", "");
    ASSERT_FALSE(s->save_history());
    // Three saves failed, the last after a further change, but none worked in between, so there
    // was only one report.
    EXPECT_EQ(times_told(), 1u);
    EXPECT_EQ(told[0], "disk full");
    EXPECT_EQ(s->unsaved_failure(), std::optional<std::string>("disk full"));

    files.fail("visits.json", false);
    ASSERT_TRUE(s->save_history());
    EXPECT_FALSE(s->unsaved_failure());
    // Nothing was lost meanwhile.
    auto on_disk = parse_visits(dir.read("history/visits.json").toStdString());
    ASSERT_TRUE(on_disk);
    EXPECT_EQ(on_disk->size(), 2u);

    files.fail("downloads.json", true);
    // A different file fails this time. What allows a second report is the save that worked in
    // between.
    s->with_data([](HistoryData &d) {
        d.downloads.push_back(Download { 50, "u", "/p", "p", 1, "done", 0, "", "" });
    });
    s->schedule_save(k_downloads_file);
    ASSERT_FALSE(s->save_history());
    EXPECT_EQ(times_told(), 2u);

    // The saver, told of the failure, waits well over a second before it tries again; asked,
    // it tries now.
    s->set_save_delay(std::chrono::milliseconds(2000));
    qputenv("VELOK_TEST_ALLOW_WARNINGS", "1"); // the saver says why it tries again
    s->schedule_save(k_downloads_file);
    // The recorder counts failed tries too: the first was made by the save_history() above, the
    // second by the saver.
    ASSERT_TRUE(wait_until([&] { return files.writes("downloads.json") >= 2; }, 5000));
    files.fail("downloads.json", false);
    const int before = files.writes("downloads.json");
    // The saver must first be back to waiting; asked while still busy with the failed try, it
    // would prove nothing about cutting a wait short.
    ASSERT_TRUE(wait_until([&] { return s->save_scheduled(); }, 5000));
    s->retry_soon();
    // The 1,500 ms allowed here are kept below the 2,000 ms delay set above, so a saver that
    // merely sat out its wait would be too late.
    EXPECT_TRUE(wait_until([&] { return files.writes("downloads.json") > before; }, 1500));
    EXPECT_TRUE(wait_until([&] { return !s->unsaved_failure(); }, 1500));
    qunsetenv("VELOK_TEST_ALLOW_WARNINGS");
}

TEST_F(HistoryStoreTest, TheSaverKeepsWhatItCouldNotWriteAndTriesAgainByItself)
{
    qputenv("VELOK_TEST_ALLOW_WARNINGS", "1"); // the saver says why it tries again
    const test::LogWatch log;
    auto s = open();
    // Shortens the saver's usual wait of about a second, so that several tries fit in the test.
    s->set_save_delay(std::chrono::milliseconds(10));
    files.fail("visits.json", true);
    s->record_visit("https://a.example/", "");
    s->record_visit("https://b.example/", "");
    // The disk is full for a while: the saver tries again, later, without any new change.
    ASSERT_TRUE(wait_until([&] { return files.writes("visits.json") >= 2; }, 5000));
    // The tries counted above all failed, so no file may have appeared yet, not even a partly
    // written one.
    EXPECT_FALSE(dir.exists("history/visits.json"));
    files.fail("visits.json", false);
    ASSERT_TRUE(wait_until([&] { return dir.exists("history/visits.json"); }, 5000));
    // Both are needed before the file is read: no save still waiting and no write still running.
    ASSERT_TRUE(wait_until([&] { return !s->save_scheduled() && files.idle(); }, 5000));
    auto on_disk = parse_visits(dir.read("history/visits.json").toStdString());
    ASSERT_TRUE(on_disk);
    ASSERT_EQ(on_disk->size(), 2u);
    EXPECT_EQ((*on_disk)[1].url, "https://b.example/");
    EXPECT_TRUE(log.wait_for(QStringLiteral("history not saved, tried again later:")));
    qunsetenv("VELOK_TEST_ALLOW_WARNINGS");
}

TEST_F(HistoryStoreTest, AClearDuringASlowSaveIsNotUndoneByIt)
{
    auto s = open();
    s->set_save_delay(std::chrono::milliseconds(10));
    s->record_visit("https://secret.example/", "");
    // The saver's write of the old list is held back while the user clears.
    files.hold_next("visits.json", std::chrono::milliseconds(800));
    // The clearing must come while the old list is on its way to disk, so the test goes on only
    // when the write is known to be held.
    ASSERT_TRUE(wait_until([&] { return files.holding(); }, 3000));
    s->clear_history(0);
    ASSERT_TRUE(s->save_history());
    // save_history() has to wait for the held write. If the two ran side by side, the old list
    // could land last and bring the cleared address back.
    EXPECT_FALSE(files.overlapped());
    ASSERT_TRUE(wait_until([&] { return !s->save_scheduled() && files.idle(); }, 3000));
    EXPECT_EQ(dir.read("history/visits.json"), "[]");
}

TEST_F(HistoryStoreTest, TheExitSaveWaitsForARunningSaverAndWritesTheLastChanges)
{
    auto s = open();
    s->set_save_delay(std::chrono::milliseconds(10));
    s->record_visit("https://a.example/", "");
    files.hold_next("visits.json", std::chrono::milliseconds(500));
    ASSERT_TRUE(wait_until([&] { return files.holding(); }, 3000));
    // The write being held was made from the list with one visit, so this one can reach the disk
    // only by a further write.
    s->record_visit("https://b.example/", "");
    s->close();
    // Saving by hand still works after close(); only the saver in the background has stopped.
    ASSERT_TRUE(s->save_history());
    EXPECT_FALSE(files.overlapped());
    auto on_disk = parse_visits(dir.read("history/visits.json").toStdString());
    ASSERT_TRUE(on_disk);
    EXPECT_EQ(on_disk->size(), 2u);
    // Closed: nothing is written behind the exit's back.
    const test::LogWatch log;
    s->record_visit("https://c.example/", "");
    EXPECT_TRUE(log.wait_for(QStringLiteral("closed: a later change stays unsaved")));
    EXPECT_TRUE(files.idle());
    // One write held back and one at exit; the visit recorded after closing added none.
    EXPECT_EQ(files.writes("visits.json"), 2);
}

} // namespace

// The search index must give exactly what reading every visit gives, whatever happened to the
// list: repeats moved to the end, new titles, removals and clearing.
TEST_F(HistoryStoreTest, IndexedQueriesMatchAFullReadAfterEveryKindOfChange)
{
    auto s = open();
    // A fixed seed, so that a failure comes again when the same build is run.
    std::mt19937 rng(11);
    const char *words[] = { "alpha", "Бета", "gamma", "delta", "ЁЖИК", "zeta", "eta", "theta" };
    auto word = [&] { return std::string(words[rng() % 8]); };
    // The plain answer to compare with: walks the whole list from the newest visit and stops at
    // 500 matches, the same limit that is passed to the store's query.
    auto full_read = [&](const std::string &query) {
        const std::string q = normalise_query(query);
        std::vector<std::string> out;
        const auto all = visits(*s);
        for (auto it = all.rbegin(); it != all.rend() && out.size() < 500; ++it)
            if (lower_text(it->title).find(q) != std::string::npos
                || lower_text(it->url).find(q) != std::string::npos)
                out.push_back(it->url);
        return out;
    };
    // Chosen to be awkward for an index: pieces from inside a word, texts of only two characters,
    // one that runs across a space into the next word, one that takes in a slash of the address,
    // and one that matches nothing.
    const char *queries[] = { "alpha", "бета", "ёжик g", "ta", "eta/", "mma", "a2", "/1", "nope" };
    for (int round = 0; round < 7; ++round) {
        for (int n = 0; n < 4000; ++n) {
            // Steps last 30 seconds on average, so the thirty minutes for merging span about 60
            // steps. Repeats fall on both sides of that limit.
            clock += std::int64_t(rng() % 60000);
            // A quarter of the visits go to a few pages, so repeats are merged often.
            const std::string url = rng() % 4 == 0 ? "https://h1.example/" + word()
                                                   : "https://h" + std::to_string(rng() % 50)
                    + ".example/" + word() + "/" + std::to_string(rng() % 300);
            // Of eight equal chances six record a visit and one changes a title; the last removes
            // visits, but only at every fiftieth step, so the list keeps growing. An id or address
            // that is not in the list is fine here.
            switch (rng() % 8) {
            case 0:
                s->update_visit_title(url, word() + " " + word());
                break;
            case 1:
                if (n % 50 == 0)
                    s->remove_visits(
                        { std::uint64_t(rng() % 30000), std::uint64_t(rng() % 30000) });
                break;
            default:
                s->record_visit(url, word() + " " + word() + " ёжик");
            }
        }
        // Clears the last hour in the sixth round. The queries then run on the shortened list, and
        // the seventh round builds on it, so leftovers in the index would show up.
        if (round == 5)
            s->clear_history(clock.load() - 3600000);
        for (const char *q : queries)
            EXPECT_EQ(urls(s->query_history(q, std::nullopt, 0, 500)), full_read(q))
                << "round " << round << ", query " << q;
    }
}

// The index's lists are gaps in bytes read backwards: whatever order seqs come in (a new title of
// an older visit lands in the middle), with gaps of one byte and of several, walking a list
// gives every seq once, highest first.
TEST(PostingListTest, GivesEverySeqOnceNewestFirstWhateverTheOrderOfInsertion)
{
    std::mt19937 rng(5);
    for (int round = 0; round < 50; ++round) {
        PostingList list;
        std::set<std::uint32_t> expected;
        std::uint32_t top = 0;
        for (int n = 0; n < 200; ++n) {
            // Mostly the next seqs, some far ahead (gaps of two to five bytes), some behind.
            std::uint32_t seq = 0;
            switch (rng() % 6) {
            case 0:
                // The bound is 2 to the power of 7, 14, 21 or 28, in steps of the seven bits that
                // a byte of a gap can carry, so gaps of different lengths in bytes come up.
                seq = top + 1 + std::uint32_t(rng() % (1u << (7 * (1 + rng() % 4))));
                break;
            case 1:
                // Anything from 0 to the highest so far, which may be a repeat. The + 1 also keeps
                // the division valid while top is still 0.
                seq = std::uint32_t(rng() % (top + 1));
                break;
            default:
                // Adds 0, 1 or 2, so the highest seq itself is often inserted again.
                seq = top + std::uint32_t(rng() % 3);
            }
            top = std::max(top, seq);
            // insert() tells whether the seq was new, as std::set does, and a repeat must leave
            // the list unchanged.
            EXPECT_EQ(list.insert(seq), expected.insert(seq).second) << seq;
        }
        // Giving back spare room must lose nothing, so the size and the walk are checked
        // afterwards.
        list.shrink();
        EXPECT_EQ(list.size(), expected.size());
        std::vector<std::uint32_t> walked;
        // done() is asked before each value(), as a list may have nothing to give.
        for (auto it = list.newest_first(); !it.done(); it.next())
            walked.push_back(it.value());
        EXPECT_EQ(walked, std::vector<std::uint32_t>(expected.rbegin(), expected.rend()))
            << "round " << round;
    }
    PostingList empty;
    EXPECT_TRUE(empty.newest_first().done());
    PostingList zero;
    // 0 is a seq like the others: it must be stored, refused the second time and found again, and
    // not be taken for an empty list.
    EXPECT_TRUE(zero.insert(0));
    EXPECT_FALSE(zero.insert(0));
    EXPECT_EQ(zero.newest_first().value(), 0u);
}
