#include "studio/socket_wait.h"

#include <QObject>

#include "kernel/wakeup.h"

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
    kernel::Wakeup wake;
    // The connections go with the context, before the wake-up.
    QObject context;
    auto fire = [&wake] { wake.notify(); };
    if (event == SocketEvent::readable)
        QObject::connect(socket, &QIODevice::readyRead, &context, fire);
    else if (event == SocketEvent::written)
        QObject::connect(socket, &QIODevice::bytesWritten, &context, fire);
    else
        QObject::connect(socket, &QAbstractSocket::connected, &context, fire);
    QObject::connect(socket, &QAbstractSocket::disconnected, &context, fire);
    QObject::connect(socket, &QAbstractSocket::errorOccurred, &context, fire);
    auto fired = wake.wait(std::nullopt);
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
