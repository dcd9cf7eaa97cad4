#include <QWebEnginePage>
#include <QWebEngineProfile>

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

TEST(DownloadInTheEngine, LandsInTheDownloadsFolderWithItsEventsAndIsListed)
{
    test::TempFolder dir;
    test::RecordingFiles files;
    auto store = HistoryStore::load(dir.file("history"), files.files());
    const QString folder = dir.file("Downloads");

    std::mutex m;
    std::vector<json> events;
    kernel::set_event_sink([&](const QString &label, std::string_view name, const json &payload) {
        std::lock_guard g(m);
        if (label == QLatin1String("ui") && name == "download")
            events.push_back(payload);
    });

    QWebEngineProfile profile;
    install_download_handler(&profile, store, [folder] { return folder; });
    FileServer server(QByteArray(200000, 'x'));
    QWebEnginePage page(&profile);
    page.load(server.url());

    ASSERT_TRUE(test::wait_until(
        [&] {
            std::lock_guard g(m);
            return events.size() >= 2;
        },
        30000));
    kernel::set_event_sink(nullptr);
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

} // namespace
