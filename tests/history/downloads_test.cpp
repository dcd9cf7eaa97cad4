/*
 * Checks how a download gets its name, how a free path in a folder is claimed, and how download
 * records live in a HistoryStore. The naming tests compare strings, while the path tests use real
 * files in a TempFolder, because a claim shows as a file that exists. The store tests follow one
 * route: track_download or begin_download makes a record in progress, finish_download ends it by
 * its id, and the query, clear and remove calls act on what is left.
 */
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>
#include <unistd.h>

#include "history/downloads.h"
#include "history/history_store.h"
#include "history_files_fixture.h"

using namespace velok;
using namespace velok::history;
using velok::test::RecordingFiles;
using velok::test::TempFolder;

namespace {

struct NameCase
{
    const char *url;
    // std::nullopt means no name was proposed and the URL decides. An empty string is still a
    // proposal: with the URL ending in /x it gives "download", not "x".
    std::optional<std::string> proposed;
    const char *name;
};

class DownloadNames : public ::testing::TestWithParam<NameCase>
{
};

TEST_P(DownloadNames, FollowTheNameRules)
{
    const NameCase &c = GetParam();
    EXPECT_EQ(download_name(c.url, c.proposed), c.name) << c.url;
}

// A name from a URL is its last path segment without the query, and its percent escapes stay as
// they are. In a proposed name each forbidden character becomes one underscore and leading dots
// are dropped: "../../.bashrc" first turns into ".._.._.bashrc" and then into "_.._.bashrc". A
// name with nothing left, such as "..", falls back to "download".
INSTANTIATE_TEST_SUITE_P(Table, DownloadNames,
    ::testing::Values(NameCase { "https://a.example/files/report.pdf", std::nullopt, "report.pdf" },
        NameCase { "https://a.example/files/my%20file.txt?x=1", std::nullopt, "my%20file.txt" },
        NameCase { "https://a.example/files/", std::nullopt, "download" },
        NameCase { "https://a.example", std::nullopt, "download" },
        NameCase { "data:text/plain,hello", std::nullopt, "download" },
        NameCase { "https://a.example/x", std::string("a:b?c.txt"), "a_b_c.txt" },
        NameCase { "https://a.example/x", std::string(""), "download" },
        NameCase { "https://a.example/x", std::string("/\\*:?\"<>|"), "_________" },
        // Decoded names from the server must stay one plain entry of the folder.
        NameCase { "https://a.example/x", std::string(".."), "download" },
        NameCase { "https://a.example/x", std::string("."), "download" },
        NameCase { "https://a.example/x", std::string("../../.bashrc"), "_.._.bashrc" },
        NameCase { "https://a.example/x", std::string(".hidden"), "hidden" },
        NameCase { "https://a.example/x", std::string("bad\nname\x01.txt"), "bad_name_.txt" },
        NameCase { "https://a.example/x", std::string("invoice\u202Efdp.exe"), "invoice_fdp.exe" },
        NameCase { "https://a.example/x", std::string("отчёт.pdf"), "отчёт.pdf" }));

TEST(DownloadNames, LongNamesAreCutKeepingTheExtension)
{
    // The input is 304 bytes long. The ending "a.pdf" shows that the cut is taken out of the stem,
    // so the file keeps its type.
    const std::string name = clean_download_name(std::string(300, 'a') + ".pdf");
    EXPECT_LE(name.size(), 249u);
    EXPECT_TRUE(name.ends_with("a.pdf"));
    const std::string wide = clean_download_name(std::string(300, 'x') + "я" + ".txt");
    // Decoding replaces invalid UTF-8, so the bytes come back unchanged only if the shortened name
    // is still valid UTF-8.
    EXPECT_TRUE(QString::fromStdString(wide).toUtf8() == QByteArray::fromStdString(wide));
}

TEST(DownloadPaths, TakenNamesGetANumberUpTo999)
{
    TempFolder dir;
    struct Case
    {
        const char *name;
        // Files that already exist in the folder before the claim is made.
        std::vector<const char *> taken;
        std::optional<const char *> expected;
    };
    // The number goes before the last extension, so "x.tar.gz" becomes "x.tar (1).gz". A leading
    // dot starts no extension, and neither does an ending that is too long: the eight characters
    // of "eightchr" still count as one, the eleven of "verylongext" do not, and there the number
    // goes to the very end.
    const Case cases[] = {
        { "report.pdf", {}, "report.pdf" },
        { "report.pdf", { "report.pdf" }, "report (1).pdf" },
        { "report.pdf", { "report.pdf", "report (1).pdf" }, "report (2).pdf" },
        { "x.tar.gz", { "x.tar.gz" }, "x.tar (1).gz" },
        { ".cfg", { ".cfg" }, ".cfg (1)" },
        { "a.verylongext", { "a.verylongext" }, "a.verylongext (1)" },
        { "a.eightchr", { "a.eightchr" }, "a (1).eightchr" },
        { "noext", { "noext" }, "noext (1)" },
    };
    int round = 0;
    for (const Case &c : cases) {
        // Each case gets a folder of its own, so files left by one case never count as taken in
        // the next.
        const QString sub = dir.file(QString::number(round++));
        QDir().mkpath(sub);
        for (const char *t : c.taken)
            QFile(QDir(sub).filePath(QString::fromUtf8(t))).open(QIODevice::WriteOnly);
        auto path = claim_download_path(sub, c.name);
        // The assertion has to stop the test here, because the next lines dereference the path.
        ASSERT_TRUE(path) << c.name;
        EXPECT_EQ(QFileInfo(*path).fileName().toStdString(), *c.expected) << c.name;
        EXPECT_EQ(QFileInfo(*path).absolutePath(), QFileInfo(sub).absoluteFilePath());
        // The name is claimed at once: a second download of it gets the next one.
        EXPECT_TRUE(QFileInfo::exists(*path));
    }
}

TEST(DownloadPaths, AllNumbersTakenRefusesRatherThanOverwrite)
{
    TempFolder dir;
    QFile(dir.file("f.txt")).open(QIODevice::WriteOnly);
    // The plain name and the numbers 1 to 998 are now taken, which leaves 999 as the one free
    // name.
    for (int n = 1; n <= 998; ++n)
        QFile(dir.file(QStringLiteral("f (%1).txt").arg(n))).open(QIODevice::WriteOnly);
    auto last = claim_download_path(dir.path(), "f.txt");
    ASSERT_TRUE(last);
    EXPECT_EQ(QFileInfo(*last).fileName(), QStringLiteral("f (999).txt"));
    // The claim above created "f (999).txt" itself, so this one finds each candidate taken and
    // gives no path.
    EXPECT_FALSE(claim_download_path(dir.path(), "f.txt"));
}

TEST(DownloadPaths, ALinkAtTheNameIsNeverWrittenThrough)
{
    TempFolder dir;
    // Nothing in the test creates this target, so the link dangles. An existence check that
    // follows links would call "f.txt" free, and opening it would create the target; the claim has
    // to notice the link itself and move on to the next number.
    const QString outside = dir.file("outside/target");
    QDir().mkpath(dir.file("in"));
    ASSERT_EQ(::symlink(QFile::encodeName(outside).constData(),
                  QFile::encodeName(dir.file("in/f.txt")).constData()),
        0);
    auto path = claim_download_path(dir.file("in"), "f.txt");
    ASSERT_TRUE(path);
    EXPECT_EQ(QFileInfo(*path).fileName(), QStringLiteral("f (1).txt"));
    EXPECT_FALSE(QFileInfo::exists(outside));
}

class DownloadStoreTest : public ::testing::Test
{
protected:
    DownloadStoreTest()
        : store(HistoryStore::load(dir.file("history"), files.files()))
    {
        // With a fixed clock all records carry the same time, so no order in these tests can come
        // from the time of a record.
        store->set_clock([] { return std::int64_t(1700000000000); });
    }

    std::vector<Download> downloads()
    {
        // The lambda returns by value, so callers get a copy that later changes to the store do
        // not touch.
        return store->with_data([](HistoryData &d) { return d.downloads; });
    }

    // The order of these members matters: the store is built from the two above it, and it is
    // destroyed before them. The callbacks it got from files point back into that object.
    TempFolder dir;
    RecordingFiles files;
    std::shared_ptr<HistoryStore> store;
};

TEST_F(DownloadStoreTest, StartAndEndEventsDescribeTheDownload)
{
    const QString folder = dir.file("Downloads");
    auto t = track_download(*store, folder, "https://a.example/files/report.pdf", std::nullopt,
        "https://a.example/page");
    ASSERT_TRUE(t);
    EXPECT_EQ(t->path, QDir(folder).filePath(QStringLiteral("report.pdf")));
    // The comparison is exact, so a further member in the start event fails the test.
    EXPECT_EQ(t->start_event,
        json({ { "id", t->id }, { "state", "progress" }, { "name", "report.pdf" } }));

    QFile f(t->path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    // finish_download is given no size, so the 5 expected below has to come from the file on disk.
    // That is why the file is written and closed first.
    f.write("12345");
    f.close();
    auto record = finish_download(*store, t->id, t->path, true);
    const json end = download_end_event(record, true);
    EXPECT_EQ(end["state"], "done");
    EXPECT_EQ(end["size"], 5);
    EXPECT_EQ(end["success"], true);
    EXPECT_EQ(end["host"], "a.example");
    EXPECT_EQ(end["page"], "https://a.example/page");
    EXPECT_EQ(end["name"], "report.pdf");

    // The first file still lies in the folder, so the same URL now gets a numbered name, and the
    // new record gets a higher id.
    auto second
        = track_download(*store, folder, "https://a.example/files/report.pdf", std::nullopt, "");
    ASSERT_TRUE(second);
    EXPECT_EQ(QFileInfo(second->path).fileName(), QStringLiteral("report (1).pdf"));
    EXPECT_GT(second->id, t->id);
}

TEST_F(DownloadStoreTest, TwoRunningDownloadsEachEndOnTheirOwnRecord)
{
    const QString folder = dir.file("Downloads");
    auto a = track_download(*store, folder, "https://a.example/a.bin", std::nullopt, "");
    auto b = track_download(*store, folder, "https://b.example/b.bin", std::nullopt, "");
    ASSERT_TRUE(a && b);
    // The first one was redirected: its URL at the end is another than at the start.
    auto ended = finish_download(*store, a->id, a->path, false);
    ASSERT_TRUE(ended);
    // The record is found by its id and keeps the URL it was started with, as finish_download
    // takes no URL at all.
    EXPECT_EQ(ended->url, "https://a.example/a.bin");
    const auto list = downloads();
    // The stored list runs from oldest to newest, so index 0 is a and index 1 is b.
    EXPECT_EQ(list[0].state, "failed");
    EXPECT_EQ(list[1].state, "progress");
    EXPECT_EQ(list[1].path, b->path.toStdString());

    // An end without a record in progress changes nothing and still tells the UI.
    EXPECT_FALSE(finish_download(*store, a->id, std::nullopt, true));
    EXPECT_EQ(download_end_event(std::nullopt, false),
        json({ { "state", "failed" }, { "success", false } }));
}

TEST_F(DownloadStoreTest, AFinishedDownloadWhoseFileIsGoneShowsAsMissing)
{
    const QString folder = dir.file("Downloads");
    auto t = track_download(*store, folder, "https://a.example/f.txt", std::nullopt, "");
    ASSERT_TRUE(t);
    // No bytes are written in this test. The empty file left by claiming the name is enough for
    // the download to count as present.
    finish_download(*store, t->id, t->path, true);
    EXPECT_EQ(query_downloads(*store, "")[0]["state"], "done");
    EXPECT_TRUE(download_file_path(*store, t->id));

    QFile::remove(t->path);
    // Only the disk changed since the last query, so "missing" is worked out while the list is
    // read.
    EXPECT_EQ(query_downloads(*store, "")[0]["state"], "missing");
    auto gone = download_file_path(*store, t->id);
    // An error may be read only from a result that holds no value, hence the assertion first.
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error(), k_download_file_gone);
    // An id without a record is a different failure from a record whose file is gone.
    EXPECT_EQ(download_file_path(*store, 999).error(), k_download_not_found);

    // A folder where the file was counts as missing in the list.
    QDir().mkpath(t->path);
    EXPECT_EQ(query_downloads(*store, "")[0]["state"], "missing");

    remove_download(*store, t->id);
    EXPECT_TRUE(downloads().empty());
}

TEST_F(DownloadStoreTest, ClearingKeepsOnlyRunningDownloadsAndTheirFiles)
{
    const QString folder = dir.file("Downloads");
    auto a = track_download(*store, folder, "https://a.example/a", std::nullopt, "");
    auto b = track_download(*store, folder, "https://a.example/b", std::nullopt, "");
    auto c = track_download(*store, folder, "https://a.example/c", std::nullopt, "");
    finish_download(*store, a->id, a->path, true);
    // A failed download counts as finished as well, so a and c are forgotten and only b stays.
    finish_download(*store, c->id, c->path, false);
    forget_finished_downloads(*store);
    const auto list = downloads();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].id, b->id);
    // Forgetting a record leaves the downloaded file on disk.
    EXPECT_TRUE(QFileInfo::exists(a->path));
}

TEST_F(DownloadStoreTest, QueriesMatchNameOrUrlIgnoringCase)
{
    begin_download(*store, "https://a.example/x?id=REPORT", dir.file("one"), "");
    // This record matches "report" by its name, the one before it by its URL. The Cyrillic part
    // needs case folding beyond ASCII.
    begin_download(*store, "https://a.example/y", dir.file("Квартальный-Report.pdf"), "");
    begin_download(*store, "https://a.example/z", dir.file("other"), "");
    // The blanks around the query are trimmed; otherwise neither record would match.
    EXPECT_EQ(query_downloads(*store, "  REPORT ").size(), 2u);
    EXPECT_EQ(query_downloads(*store, "квартальный").size(), 1u);
    const json all = query_downloads(*store, "");
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[0]["url"], "https://a.example/z"); // newest first
}

TEST_F(DownloadStoreTest, TheListKeepsTheNewestThousand)
{
    // The loop makes 1001 records, from /0 to /1000, so exactly one is pushed out and /1 becomes
    // the oldest. begin_download takes the path as given, which lets all of them share one.
    for (int n = 0; n <= 1000; ++n)
        begin_download(*store, "https://a.example/" + std::to_string(n), dir.file("f"), "");
    const auto list = downloads();
    ASSERT_EQ(list.size(), 1000u);
    EXPECT_EQ(list.front().url, "https://a.example/1");
}

TEST_F(DownloadStoreTest, DownloadsAndVisitsShareOneCounter)
{
    store->record_visit("https://a.example/", "");
    const auto id = begin_download(*store, "https://a.example/f", dir.file("f"), "");
    // The visit took id 1, the download takes 2 and the next visit 3, so an id is never shared
    // between the two lists.
    EXPECT_EQ(id, 2u);
    store->record_visit("https://b.example/", "");
    EXPECT_EQ(store->with_data([](HistoryData &d) { return d.visits.back().id; }), 3u);
}

} // namespace
