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

QCoro::Task<bool> wait_readable(QAbstractSocket *socket)
{
    while (socket->bytesAvailable() == 0) {
        if (!connected(socket))
            co_return false;
        Wakeup wake;
        QObject::connect(socket, &QIODevice::readyRead, &wake, &Wakeup::fired);
        QObject::connect(socket, &QAbstractSocket::disconnected, &wake, &Wakeup::fired);
        QObject::connect(socket, &QAbstractSocket::errorOccurred, &wake, &Wakeup::fired);
        auto fired = qCoro(&wake, &Wakeup::fired);
        co_await fired;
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
        Wakeup wake;
        QObject::connect(socket, &QIODevice::bytesWritten, &wake, &Wakeup::fired);
        QObject::connect(socket, &QAbstractSocket::disconnected, &wake, &Wakeup::fired);
        QObject::connect(socket, &QAbstractSocket::errorOccurred, &wake, &Wakeup::fired);
        auto fired = qCoro(&wake, &Wakeup::fired);
        co_await fired;
    }
    co_return connected(socket);
}

} // namespace velok::studio
