#include <QDir>
#include <QWebEngineDownloadRequest>
#include <QWebEnginePage>
#include <QWebEngineProfile>

#include <algorithm>
#include <gtest/gtest.h>
#include <mutex>

#include "fakes/test_server.h"
#include "history/download_glue.h"
#include "history/downloads.h"
#include "history/history_store.h"
#include "history_files_fixture.h"
#include "kernel/events.h"

using namespace velok;
using namespace velok::history;

namespace {

// Serves one attachment to every request on 127.0.0.1.
class FileServer
{
public:
    explicit FileServer(const QByteArray &body)
    {
        m_server.otherwise([body](const test::TestServer::Request &) {
            auto reply = test::TestServer::Reply::text(200, "application/octet-stream", body);
            reply.headers.emplaceBack(
                "Content-Disposition", "attachment; filename=\"..%2F..%2Freport.bin\"");
            return reply;
        });
    }
    QUrl url() const { return QUrl(QString::fromUtf8(m_server.url("/files/report.bin"))); }

private:
    test::TestServer m_server;
};

// A store, a downloads folder and the "download" events sent to "ui".
struct DownloadBench
{
    DownloadBench()
    {
        kernel::set_event_sink(
            [this](const QString &label, std::string_view name, const json &payload) {
                std::lock_guard g(m);
                if (label == QLatin1String("ui") && name == "download")
                    sent.push_back(payload);
            });
    }
    ~DownloadBench() { kernel::set_event_sink(nullptr); }
    std::vector<json> events()
    {
        std::lock_guard g(m);
        return sent;
    }

    test::TempFolder dir;
    test::RecordingFiles files;
    std::shared_ptr<HistoryStore> store = HistoryStore::load(dir.file("history"), files.files());
    const QString folder = dir.file("Downloads");
    std::mutex m;
    std::vector<json> sent;
};

TEST(DownloadInTheEngine, LandsInTheDownloadsFolderWithItsEventsAndIsListed)
{
    DownloadBench bench;
    auto &store = bench.store;
    const QString folder = bench.folder;

    QWebEngineProfile profile;
    install_download_handler(&profile, store, [folder] { return folder; });
    FileServer server(QByteArray(200000, 'x'));
    QWebEnginePage page(&profile);
    page.load(server.url());

    ASSERT_TRUE(test::wait_until([&] { return bench.events().size() >= 2; }, 30000));
    const std::vector<json> events = bench.events();
    EXPECT_EQ(events[0]["state"], "progress");
    EXPECT_EQ(events[1]["success"], true);
    EXPECT_EQ(events[1]["state"], "done");
    EXPECT_EQ(events[1]["size"], 200000);
    EXPECT_EQ(events[0]["id"], events[1]["id"]);
    const QString path = QString::fromStdString(events[1]["path"].get<std::string>());
    // The name the server sent cannot leave the folder.
    EXPECT_EQ(QFileInfo(path).absolutePath(), QFileInfo(folder).absoluteFilePath());
    EXPECT_EQ(QFileInfo(path).size(), 200000);

    const json listed = query_downloads(*store, "");
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0]["state"], "done");
    EXPECT_EQ(listed[0]["path"], events[1]["path"]);
}

// Promises `promised` bytes and cuts the connection after the first `sent`, at every request;
// counts them.
class CutOffServer
{
public:
    CutOffServer(qint64 promised, qint64 sent)
    {
        m_server.otherwise([promised, sent](const test::TestServer::Request &) {
            auto reply = test::TestServer::Reply::text(
                200, "application/octet-stream", QByteArray(int(sent), 'k'));
            reply.length = promised;
            reply.drop = true;
            return reply;
        });
    }
    QUrl url() const { return QUrl(QString::fromUtf8(m_server.url("/files/kaputt.bin"))); }
    int requests() const { return m_server.count("/files/kaputt.bin"); }

private:
    test::TestServer m_server;
};

// A download the server cuts off ends as failed with the engine's reason, within seconds; the
// engine's own further tries are the same download: the guard is asked once, one record, one
// start and one end, and nothing is left in the folder.
TEST(DownloadInTheEngine, ACutOffDownloadFailsOnceWithItsReason)
{
    DownloadBench bench;
    auto &store = bench.store;
    const QString folder = bench.folder;

    QWebEngineProfile profile;
    int asked = 0;
    install_download_handler(
        &profile, store, [folder] { return folder; },
        [&asked](QWebEngineDownloadRequest *) {
            // As the page guard does: one download for each thing the user did.
            return ++asked == 1;
        });
    CutOffServer server(10'000'000, 100'000);
    QWebEnginePage page(&profile);
    page.load(server.url());

    auto ended = [&] {
        const std::vector<json> events = bench.events();
        return std::any_of(events.begin(), events.end(),
            [](const json &e) { return e.value("state", "") != "progress"; });
    };
    ASSERT_TRUE(test::wait_until(ended, 20000)) << "the download never ended";
    // Whatever the engine still tries comes in meanwhile.
    test::wait_until([] { return false; }, 1500);
    const std::vector<json> events = bench.events();

    EXPECT_EQ(asked, 1);
    // The engine took it up again by itself.
    EXPECT_GT(server.requests(), 1);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0]["state"], "progress");
    EXPECT_EQ(events[1]["state"], "failed");
    EXPECT_EQ(events[1]["success"], false);
    EXPECT_EQ(events[1]["id"], events[0]["id"]);
    EXPECT_FALSE(events[1]["reason"].get<std::string>().empty());
    EXPECT_EQ(events[1]["reason"], std::string(download_failure_reason(38)))
        << "the engine's reason: " << events[1]["reason"];

    const json listed = query_downloads(*store, "");
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0]["state"], "failed");
    EXPECT_EQ(listed[0]["reason"], events[1]["reason"]);
    EXPECT_EQ(listed[0]["name"], "kaputt.bin");
    // Neither the claimed name nor the part the engine had.
    EXPECT_EQ(QDir(folder).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System),
        QStringList());
}

} // namespace
