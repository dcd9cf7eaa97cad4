/*
 * Turns a socket's Qt signals into coroutine waits and builds a read wait and a bounded write on
 * them. A wake-up may mean progress, a close or an error, so both loops look at the socket again
 * after each one instead of trusting the signal. A wait that outlasts the idle limit aborts the
 * socket.
 */
#include "studio/socket_wait.h"

#include <QObject>

#include "kernel/wakeup.h"

namespace velok::studio {

namespace {

// The most a write hands the socket at once.
constexpr qint64 k_write_part = 64 * 1024;

bool connected(QAbstractSocket *s)
{
    return s->state() == QAbstractSocket::ConnectedState;
}

} // namespace

QCoro::Task<bool> next_socket_event(
    QAbstractSocket *socket, SocketEvent event, std::optional<std::chrono::milliseconds> timeout)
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
    // A close or an error wakes the waiter too: with no timeout, a wait on a dead socket would
    // otherwise never resume.
    QObject::connect(socket, &QAbstractSocket::disconnected, &context, fire);
    QObject::connect(socket, &QAbstractSocket::errorOccurred, &context, fire);
    auto fired = wake.wait(timeout);
    co_return co_await fired;
}

QCoro::Task<bool> wait_readable(QAbstractSocket *socket, Pace pace)
{
    // Buffered bytes count before the connection does, so data that arrived just ahead of a close
    // is still reported.
    while (socket->bytesAvailable() == 0) {
        if (!connected(socket))
            co_return false;
        auto next = next_socket_event(socket, SocketEvent::readable, pace.idle);
        if (!co_await next) {
            socket->abort();
            co_return false;
        }
    }
    co_return true;
}

QCoro::Task<bool> write_all(QAbstractSocket *socket, const QByteArray &bytes, Pace pace)
{
    const qint64 room = std::max<qint64>(pace.queued, 1);
    qint64 done = 0;
    for (;;) {
        if (!connected(socket))
            co_return false;
        while (done < bytes.size() && socket->bytesToWrite() < room) {
            // With 1,048,576 bytes of room and 1,000,000 queued, the part is at most 48,576 bytes,
            // not the full 64 KiB.
            const qint64 part = std::min(
                { k_write_part, room - socket->bytesToWrite(), qint64(bytes.size()) - done });
            if (socket->write(bytes.constData() + done, part) != part)
                co_return false;
            done += part;
        }
        if (done == bytes.size() && socket->bytesToWrite() <= room)
            co_return true;
        // The idle limit starts anew with each wait, so a slow peer that keeps taking bytes is not
        // cut off.
        auto next = next_socket_event(socket, SocketEvent::written, pace.idle);
        if (!co_await next) {
            socket->abort();
            co_return false;
        }
    }
}

} // namespace velok::studio
