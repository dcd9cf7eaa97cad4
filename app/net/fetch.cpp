/*
 * Runs HTTP transfers as coroutines and gathers what came into a Reply, the body going to memory
 * for `fetch` and to a file for `download`. Both connect their head and body handlers first, then
 * await `run_to_end`, which starts the transfer and suspends until the Waiter is finished. A
 * handler that wants no more bytes stops the transfer and finishes the Waiter itself. The handlers
 * refer to locals of the coroutine, so these must outlive the wait. `download` makes a second
 * transfer only when the first answered with a part that does not fit the file.
 */
#include "net/fetch.h"

#include <QFile>
#include <QFuture>
#include <QPromise>
#include <qcoro/qcorofuture.h>

#include <memory>

#include "core/http_status.h"

namespace velok::net {

namespace {

// Ends the wait for a transfer once, whether it ended or its reader stopped it.
class Waiter
{
public:
    Waiter() { m_promise.start(); }
    QFuture<void> future() { return m_promise.future(); }
    void finish()
    {
        // A handler may finish the wait and `ended` may still follow; the second call then does
        // nothing.
        if (m_done)
            return;
        m_done = true;
        m_promise.finish();
    }

private:
    QPromise<void> m_promise;
    bool m_done = false;
};

void take_outcome(const Transfer &transfer, Reply &reply)
{
    reply.url = transfer.url();
    // A failure a handler has already set, such as a failed write, is kept; how the stopped
    // transfer ended must not replace it.
    if (reply.failure == Failure::none) {
        reply.failure = transfer.failure();
        reply.detail = transfer.failure_detail();
    }
    if (reply.status) {
        const std::string_view phrase = core::http_reason_phrase(reply.status);
        reply.reason = QByteArray(phrase.data(), qsizetype(phrase.size()));
    }
}

// Starts the transfer and waits until it ends or its reader has stopped it.
QCoro::Task<void> run_to_end(Transfer &transfer, Waiter &waiter, Reply &reply)
{
    QObject::connect(&transfer, &Transfer::ended, [&waiter] { waiter.finish(); });
    if (auto started = transfer.start(); !started) {
        reply.failure = Failure::send;
        reply.detail = QString::fromStdString(started.error());
        co_return;
    }
    // The promise keeps its state, so a finish that came during `start()` is not missed here.
    QFuture<void> done = waiter.future();
    co_await done;
    take_outcome(transfer, reply);
}

} // namespace

QCoro::Task<Reply> fetch(Request request, ReadPolicy policy)
{
    Transfer transfer(std::move(request));
    Reply reply;
    Waiter waiter;
    QObject::connect(&transfer, &Transfer::headReceived, [&](int status) {
        reply.status = status;
        reply.headers = transfer.head();
        if (policy.keep_reading && !policy.keep_reading(status, reply.headers)) {
            reply.head_only = true;
            transfer.stop();
            waiter.finish();
        }
    });
    QObject::connect(&transfer, &Transfer::bodyPiece, [&](const QByteArray &piece) {
        reply.received += piece.size();
        // With a limit of 10, 8 bytes held and a piece of 5, 2 bytes are appended, while
        // `received` counts all 13. A body of exactly 10 is not over the limit.
        if (policy.body_limit >= 0 && reply.body.size() + piece.size() > policy.body_limit) {
            reply.body.append(piece.left(policy.body_limit - reply.body.size()));
            reply.over_limit = true;
            transfer.stop();
            waiter.finish();
            return;
        }
        reply.body.append(piece);
    });
    auto run = run_to_end(transfer, waiter, reply);
    co_await run;
    co_return reply;
}

std::optional<qint64> content_range_start(const Headers &headers)
{
    // "bytes <first>-<last>/<whole or *>"
    const auto value = header_value(headers, "Content-Range");
    if (!value)
        return std::nullopt;
    const QByteArray text = value->trimmed();
    if (!text.startsWith("bytes "))
        return std::nullopt;
    const qsizetype dash = text.indexOf('-', 6);
    if (dash < 0)
        return std::nullopt;
    bool ok = false;
    const qint64 first = text.mid(6, dash - 6).trimmed().toLongLong(&ok);
    if (!ok || first < 0)
        return std::nullopt;
    return first;
}

namespace {

QCoro::Task<Reply> download_once(Request request, QString path, Progress progress,
    std::function<bool()> cancelled, bool &misplaced)
{
    QFile file(path);
    const qint64 have = file.exists() ? file.size() : 0;
    if (have > 0)
        request.headers.append({ "Range", "bytes=" + QByteArray::number(have) + '-' });
    Transfer transfer(std::move(request));
    Reply reply;
    Waiter waiter;
    qint64 offset = 0; // where the body starts in the file
    bool writing = false;
    QObject::connect(&transfer, &Transfer::headReceived, [&](int status) {
        reply.status = status;
        reply.headers = transfer.head();
        if (status < 200 || status > 299)
            return; // the file stays as it was; the body is the server's message
        // A missing or unreadable Content-Range gives none, which differs from every `have`, so
        // such a 206 is misplaced too.
        if (status == 206 && content_range_start(reply.headers) != have) {
            // A part that does not begin where the file ends would be appended in the wrong
            // place, and a file checked by its size alone would then pass.
            misplaced = true;
            transfer.stop();
            waiter.finish();
            return;
        }
        offset = status == 206 ? have : 0;
        // WriteOnly truncates: a 200 to a request that continued at byte 100 drops those 100 bytes
        // and writes the body from the start.
        const auto mode = offset > 0 ? QIODevice::Append : QIODevice::WriteOnly;
        if (!file.open(mode)) {
            reply.failure = Failure::write;
            reply.detail = file.errorString();
            transfer.stop();
            waiter.finish();
            return;
        }
        writing = true;
        if (progress)
            progress(offset, transfer.expected() < 0 ? -1 : offset + transfer.expected());
    });
    QObject::connect(&transfer, &Transfer::bodyPiece, [&](const QByteArray &piece) {
        // Asked before the piece is counted or written, so the piece in hand is dropped.
        if (cancelled && cancelled()) {
            reply.cancelled = true;
            transfer.stop();
            waiter.finish();
            return;
        }
        reply.received += piece.size();
        if (!writing) {
            // The size is checked before appending, so the kept message can pass 64 KiB by part of
            // its last piece.
            if (reply.body.size() < 64 * 1024)
                reply.body.append(piece);
            return;
        }
        if (file.write(piece) != piece.size()) {
            reply.failure = Failure::write;
            reply.detail = file.errorString();
            transfer.stop();
            waiter.finish();
            return;
        }
        if (progress)
            progress(offset + reply.received,
                transfer.expected() < 0 ? -1 : offset + transfer.expected());
    });
    auto run = run_to_end(transfer, waiter, reply);
    co_await run;
    // QFile buffers writes, so an error may show only at the flush. An earlier failure stays the
    // reported one.
    if (writing && !file.flush() && reply.failure == Failure::none) {
        reply.failure = Failure::write;
        reply.detail = file.errorString();
    }
    file.close();
    co_return reply;
}

} // namespace

QCoro::Task<Reply> download(
    Request request, QString path, Progress progress, std::function<bool()> cancelled)
{
    bool misplaced = false;
    // Copied now because the first attempt consumes `request`; the callbacks are likewise copied
    // there and moved only into the second.
    Request again = request;
    Reply reply = co_await download_once(std::move(request), path, progress, cancelled, misplaced);
    if (!misplaced)
        co_return reply;
    // Started over from nothing: the whole body, asked without a range.
    QFile::remove(path);
    // Cleared so that it tells of the second attempt alone.
    misplaced = false;
    reply = co_await download_once(
        std::move(again), path, std::move(progress), std::move(cancelled), misplaced);
    if (misplaced) {
        reply.failure = Failure::body;
        reply.detail = QStringLiteral("the server sent a part of the file it was not asked for");
    }
    co_return reply;
}

} // namespace velok::net
