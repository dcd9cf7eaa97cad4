#include "history/download_glue.h"

#include <QDir>
#include <QFileInfo>
#include <QPointer>
#include <QWebEngineDownloadRequest>
#include <QWebEnginePage>
#include <QWebEngineProfile>

#include <map>

#include "core/source_text.h"
#include "history/downloads.h"
#include "history/history_store.h"
#include "history/log.h"
#include "kernel/events.h"

namespace velok::history {

namespace {

constexpr std::string_view k_no_free_name
    = core::source_text("В папке загрузок нет свободного имени для файла");

// One download as the engine knows it, by the engine's id, which the engine keeps when it takes
// up an interrupted download again by itself (resuming it, or starting it over): it asks for a
// destination anew each time, and each time it is the same file and the same record.
struct EngineDownload
{
    std::uint64_t record = 0;
    QString path;
    bool save_page = false;
    QPointer<QWebEngineDownloadRequest> request; // the engine's latest request for it
    bool ended = false;
};

struct Downloads
{
    std::shared_ptr<HistoryStore> store;
    std::map<quint32, EngineDownload> by_engine_id;
};

// What a download that failed leaves behind: the empty file that claimed the name, when the
// engine never wrote it, and the part the engine had written beside it, which it never takes
// up again. Only regular files, never through a link.
void drop_leftovers(const QString &path)
{
    const QFileInfo placeholder(path);
    if (placeholder.isFile() && !placeholder.isSymLink() && placeholder.size() == 0)
        QFile::remove(path);
    const QString partial = path + QStringLiteral(".download");
    const QFileInfo part(partial);
    if (part.isFile() && !part.isSymLink())
        QFile::remove(partial);
}

// Ends the record once the engine's request has ended: completed, cancelled, or interrupted.
// An interrupted request that the engine could still resume stays interrupted unless someone
// resumes it, which nobody here does: the engine has already made its own attempts by then
// (it takes a download up again before it tells of the interruption), so that is its end too.
void end_when_done(const std::shared_ptr<Downloads> &downloads, quint32 engine_id)
{
    auto it = downloads->by_engine_id.find(engine_id);
    if (it == downloads->by_engine_id.end() || it->second.ended || !it->second.request)
        return;
    EngineDownload &d = it->second;
    QWebEngineDownloadRequest *request = d.request;
    const auto state = request->state();
    const bool interrupted = state == QWebEngineDownloadRequest::DownloadInterrupted;
    if (!request->isFinished() && !interrupted)
        return;
    d.ended = true;
    const bool success = state == QWebEngineDownloadRequest::DownloadCompleted;
    std::string_view reason;
    if (!success) {
        const int code = request->interruptReason();
        // A request cancelled before the engine had it carries no reason of its own.
        reason = download_failure_reason(
            state == QWebEngineDownloadRequest::DownloadCancelled && code == 0 ? 40 : code);
        qCInfo(lcHistory).noquote() << "a download failed, the engine's reason" << code << "("
                                    << request->interruptReasonString() << ")";
        drop_leftovers(d.path);
        // Interrupted, the engine would keep the download to be resumed; it is over.
        if (interrupted)
            request->cancel();
    }
    const QString final_path
        = QDir(request->downloadDirectory()).filePath(request->downloadFileName());
    auto record = finish_download(*downloads->store, d.record, final_path, success, reason);
    kernel::emit_to_ui("download", download_end_event(record, success, reason));
}

void follow(QWebEngineDownloadRequest *request, const std::shared_ptr<Downloads> &downloads)
{
    const quint32 engine_id = request->id();
    auto check = [downloads, engine_id, guard = QPointer<QWebEngineDownloadRequest>(request)] {
        auto it = downloads->by_engine_id.find(engine_id);
        // A request the engine has replaced with a newer one for the same download says
        // nothing any more.
        if (guard && it != downloads->by_engine_id.end() && it->second.request == guard)
            end_when_done(downloads, engine_id);
    };
    QObject::connect(request, &QWebEngineDownloadRequest::isFinishedChanged, request, check);
    QObject::connect(request, &QWebEngineDownloadRequest::stateChanged, request, check);
}

void go_to(QWebEngineDownloadRequest *request, const QString &path)
{
    const QFileInfo target(path);
    request->setDownloadDirectory(target.absolutePath());
    request->setDownloadFileName(target.fileName());
}

// The engine asks again for a download it has: the same file, the same record, no start event.
// True when the request was one of those.
bool taken_up_again(QWebEngineDownloadRequest *request, const std::shared_ptr<Downloads> &downloads)
{
    auto it = downloads->by_engine_id.find(request->id());
    if (it == downloads->by_engine_id.end()
        || it->second.save_page != request->isSavePageDownload())
        return false;
    EngineDownload &d = it->second;
    if (d.ended) {
        // Told as ended: it stays so.
        qCInfo(lcHistory) << "the engine took up a download that has ended: stopped";
        request->cancel();
        return true;
    }
    qCInfo(lcHistory) << "the engine takes up a download again: the same file and entry";
    go_to(request, d.path);
    d.request = request;
    follow(request, downloads);
    request->accept();
    return true;
}

void start(QWebEngineDownloadRequest *request, const std::shared_ptr<Downloads> &downloads,
    const QString &dir)
{
    const std::string url = request->url().toString().toStdString();
    std::optional<std::string> proposed;
    if (!request->downloadFileName().isEmpty())
        proposed = request->downloadFileName().toStdString();
    const std::string page
        = request->page() ? request->page()->url().toString().toStdString() : std::string();
    auto tracked = track_download(*downloads->store, dir, url, proposed, page);
    if (!tracked) {
        qCInfo(lcHistory) << "no free file name for a download";
        request->cancel();
        kernel::emit_to_ui("download", download_end_event(std::nullopt, false, k_no_free_name));
        return;
    }
    go_to(request, tracked->path);
    downloads->by_engine_id[request->id()]
        = EngineDownload { tracked->id, tracked->path, request->isSavePageDownload(), request };
    follow(request, downloads);
    request->accept();
    kernel::emit_to_ui("download", tracked->start_event);
}

} // namespace

void install_download_handler(QWebEngineProfile *profile, std::shared_ptr<HistoryStore> store,
    std::function<QString()> dir, std::function<bool(QWebEngineDownloadRequest *request)> permit)
{
    auto downloads = std::make_shared<Downloads>();
    downloads->store = std::move(store);
    QObject::connect(profile, &QWebEngineProfile::downloadRequested, profile,
        [downloads, dir = std::move(dir), permit = std::move(permit)](
            QWebEngineDownloadRequest *request) {
            if (request->state() != QWebEngineDownloadRequest::DownloadRequested)
                return;
            // Nobody is asked about the engine's own second try of a download it was let have.
            if (taken_up_again(request, downloads))
                return;
            if (permit && !permit(request)) {
                request->cancel();
                return;
            }
            start(request, downloads, dir());
        });
}

} // namespace velok::history
