#include "history/download_glue.h"

#include <QDir>
#include <QFileInfo>
#include <QPointer>
#include <QWebEngineDownloadRequest>
#include <QWebEnginePage>
#include <QWebEngineProfile>

#include "history/downloads.h"
#include "history/history_store.h"
#include "history/log.h"
#include "kernel/events.h"

namespace velok::history {

namespace {

// The empty file that claimed the name stays behind when the engine never wrote it.
void drop_placeholder(const QString &path)
{
    QFileInfo info(path);
    if (info.isFile() && !info.isSymLink() && info.size() == 0)
        QFile::remove(path);
}

void on_download(QWebEngineDownloadRequest *request, const std::shared_ptr<HistoryStore> &store,
    const QString &dir)
{
    if (request->state() != QWebEngineDownloadRequest::DownloadRequested)
        return;
    const std::string url = request->url().toString().toStdString();
    std::optional<std::string> proposed;
    if (!request->downloadFileName().isEmpty())
        proposed = request->downloadFileName().toStdString();
    const std::string page
        = request->page() ? request->page()->url().toString().toStdString() : std::string();
    auto tracked = track_download(*store, dir, url, proposed, page);
    if (!tracked) {
        qCInfo(lcHistory) << "no free file name for a download";
        request->cancel();
        kernel::emit_to_ui("download", download_end_event(std::nullopt, false));
        return;
    }
    const QFileInfo target(tracked->path);
    request->setDownloadDirectory(target.absolutePath());
    request->setDownloadFileName(target.fileName());

    // Each request carries the id of its own record, so two downloads never end on each other.
    const std::uint64_t id = tracked->id;
    QPointer<QWebEngineDownloadRequest> guard(request);
    QObject::connect(request, &QWebEngineDownloadRequest::isFinishedChanged, request,
        [guard, id, store, planned = tracked->path] {
            if (!guard || !guard->isFinished())
                return;
            const bool success = guard->state() == QWebEngineDownloadRequest::DownloadCompleted;
            const QString final_path
                = QDir(guard->downloadDirectory()).filePath(guard->downloadFileName());
            if (!success)
                drop_placeholder(planned);
            auto record = finish_download(*store, id, final_path, success);
            kernel::emit_to_ui("download", download_end_event(record, success));
        });
    request->accept();
    kernel::emit_to_ui("download", tracked->start_event);
}

} // namespace

void install_download_handler(QWebEngineProfile *profile, std::shared_ptr<HistoryStore> store,
    std::function<QString()> dir, std::function<bool(QWebEngineDownloadRequest *request)> permit)
{
    QObject::connect(profile, &QWebEngineProfile::downloadRequested, profile,
        [store = std::move(store), dir = std::move(dir), permit = std::move(permit)](
            QWebEngineDownloadRequest *request) {
            if (request->state() != QWebEngineDownloadRequest::DownloadRequested)
                return;
            if (permit && !permit(request)) {
                request->cancel();
                return;
            }
            on_download(request, store, dir());
        });
}

} // namespace velok::history
