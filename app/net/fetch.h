#pragma once

#include <QString>
#include <qcoro/qcorotask.h>

#include <functional>

#include "net/transfer.h"

namespace velok::net {

// One answer read whole, or why none came.
struct Reply
{
    int status = 0; // 0: no answer
    QByteArray reason; // the standard phrase of the status ("Bad Request")
    Headers headers;
    QByteArray body;
    QUrl url; // where the answer came from, after redirects
    Failure failure = Failure::none;
    QString detail; // the failure in words ("Connection refused", "operation timed out")
    qint64 received = 0; // body bytes that arrived
    bool over_limit = false; // the body went past the read policy's bound and was cut there
    bool head_only = false; // the read policy refused the head; no body was read
    bool cancelled = false; // a download's caller asked it to stop

    bool answered() const { return status != 0; }
    std::optional<QByteArray> header(const QByteArray &name) const
    {
        return header_value(headers, name);
    }
};

// How much of an answer to read. An answer whose head `keep_reading` refuses ends there; a
// body past `body_limit` bytes is cut at the limit and marked.
struct ReadPolicy
{
    qint64 body_limit = -1; // none
    std::function<bool(int status, const Headers &headers)> keep_reading;
};

// Sends the request and reads the answer whole, on the calling thread's event loop.
QCoro::Task<Reply> fetch(Request request, ReadPolicy policy = {});

// Progress of a download: bytes in the file, and the whole size when the server said it.
using Progress = std::function<void(qint64 have, qint64 total)>;

// Where the part of a 206 answer begins, from its Content-Range ("bytes 100-199/200"); none
// when it gives no such range.
std::optional<qint64> content_range_start(const Headers &headers);

// Fetches into the file at `path`, written as the body arrives. A file that already holds the
// start is continued: only the rest is asked for (Range), and a server that sends the whole
// body again (200) has the file started over; so has one whose part does not begin where the
// file ends (its Content-Range), the whole file then being asked for anew. A 2xx leaves the file
// complete; any other answer leaves the file as it was. A failed write ends the download with
// Failure::write. `cancelled` is asked at every piece; once it says yes the download stops there,
// the file holding what came.
QCoro::Task<Reply> download(
    Request request, QString path, Progress progress = {}, std::function<bool()> cancelled = {});

} // namespace velok::net
