#include <QTcpServer>
#include <QTcpSocket>
#include <QWebEnginePage>
#include <QWebEngineProfile>

#include <gtest/gtest.h>
#include <mutex>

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
    explicit FileServer(QByteArray body)
        : m_body(std::move(body))
    {
        m_server.listen(QHostAddress::LocalHost);
        QObject::connect(&m_server, &QTcpServer::newConnection, &m_server, [this] {
            QTcpSocket *s = m_server.nextPendingConnection();
            QObject::connect(s, &QTcpSocket::readyRead, s, [this, s] {
                if (!s->readAll().contains("\r\n\r\n"))
                    return;
                s->write("HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
                         "Content-Disposition: attachment; filename=\"..%2F..%2Freport.bin\"\r\n"
                         "Content-Length: "
                    + QByteArray::number(m_body.size()) + "\r\nConnection: close\r\n\r\n" + m_body);
                s->disconnectFromHost();
            });
        });
    }
    QUrl url() const
    {
        return QUrl(
            QStringLiteral("http://127.0.0.1:%1/files/report.bin").arg(m_server.serverPort()));
    }

private:
    QTcpServer m_server;
    QByteArray m_body;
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
