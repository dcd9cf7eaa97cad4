#include "studio/socket_wait.h"

#include <qcoro/qcorosignal.h>

namespace velok::studio {

namespace {

constexpr qint64 k_high_water = 1024 * 1024;

bool connected(QAbstractSocket *s)
{
    return s->state() == QAbstractSocket::ConnectedState;
}

} // namespace

QCoro::Task<void> next_socket_event(QAbstractSocket *socket, SocketEvent event)
{
    Wakeup wake;
    if (event == SocketEvent::readable)
        QObject::connect(socket, &QIODevice::readyRead, &wake, &Wakeup::fired);
    else if (event == SocketEvent::written)
        QObject::connect(socket, &QIODevice::bytesWritten, &wake, &Wakeup::fired);
    else
        QObject::connect(socket, &QAbstractSocket::connected, &wake, &Wakeup::fired);
    QObject::connect(socket, &QAbstractSocket::disconnected, &wake, &Wakeup::fired);
    QObject::connect(socket, &QAbstractSocket::errorOccurred, &wake, &Wakeup::fired);
    auto fired = qCoro(&wake, &Wakeup::fired);
    co_await fired;
}

QCoro::Task<bool> wait_readable(QAbstractSocket *socket)
{
    while (socket->bytesAvailable() == 0) {
        if (!connected(socket))
            co_return false;
        auto next = next_socket_event(socket, SocketEvent::readable);
        co_await next;
    }
    co_return true;
}

QCoro::Task<bool> write_all(QAbstractSocket *socket, const QByteArray &bytes)
{
    if (!connected(socket))
        co_return false;
    if (!bytes.isEmpty() && socket->write(bytes) != bytes.size())
        co_return false;
    while (socket->bytesToWrite() > k_high_water) {
        if (!connected(socket))
            co_return false;
        auto next = next_socket_event(socket, SocketEvent::written);
        co_await next;
    }
    co_return connected(socket);
}

} // namespace velok::studio
