#pragma once

#include <QAbstractSocket>
#include <QByteArray>
#include <qcoro/qcorotask.h>

#include <chrono>
#include <optional>

namespace velok::studio {

enum class SocketEvent { readable, written, connected };
// Resumes on the next such event, or when the socket closes or fails: true. False when
// `timeout` (none: no limit) passed first.
QCoro::Task<bool> next_socket_event(QAbstractSocket *socket, SocketEvent event,
    std::optional<std::chrono::milliseconds> timeout = std::nullopt);

// How long a socket's peer may keep a wait going without a byte moving (none: no limit; past
// it the socket is aborted), and how much a write may leave queued for it.
struct Pace
{
    std::optional<std::chrono::milliseconds> idle;
    qint64 queued = 1024 * 1024;
};

// True once bytes can be read; false when the socket closed, failed or went idle with nothing
// left.
QCoro::Task<bool> wait_readable(QAbstractSocket *socket, Pace pace = {});
// Queues the bytes a part at a time, never more than `pace.queued` waiting to go out; false
// when the socket is gone or its peer took nothing for `pace.idle`.
QCoro::Task<bool> write_all(QAbstractSocket *socket, const QByteArray &bytes, Pace pace = {});

} // namespace velok::studio
