#pragma once

#include <QAbstractSocket>
#include <QByteArray>
#include <qcoro/qcorotask.h>

namespace velok::studio {

enum class SocketEvent { readable, written, connected };
// Resumes on the next such event, or when the socket closes or fails.
QCoro::Task<void> next_socket_event(QAbstractSocket *socket, SocketEvent event);

// True once bytes can be read; false when the socket closed or failed with nothing left.
QCoro::Task<bool> wait_readable(QAbstractSocket *socket);
// Queues the bytes, waiting while more than a little is still unsent; false when the socket
// is gone.
QCoro::Task<bool> write_all(QAbstractSocket *socket, const QByteArray &bytes);

} // namespace velok::studio
