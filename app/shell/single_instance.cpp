#include "shell/single_instance.h"

#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QLocalServer>
#include <QLocalSocket>
#include <QLockFile>
#include <QThread>

#include <algorithm>
#include <unistd.h>

#include "shell/log.h"

namespace velok::shell {

namespace {

constexpr char k_new_window[] = "new-window";

QString socket_folder()
{
    // Per-user and private where the session provides it.
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (!runtime.isEmpty() && QFileInfo(runtime).isDir())
        return runtime;
    return QDir::tempPath();
}

// One attempt to hand the request to the holder; false when none listens or none answers
// "ok" before `deadline` runs out.
bool hand_over(const QString &name, const QElapsedTimer &timer, int deadline_ms)
{
    QLocalSocket socket;
    socket.connectToServer(name);
    if (!socket.waitForConnected(int(std::clamp<qint64>(deadline_ms - timer.elapsed(), 1, 500))))
        return false;
    socket.write(QByteArray(k_new_window) + '\n');
    socket.flush();
    while (socket.state() == QLocalSocket::ConnectedState && !socket.canReadLine()
        && timer.elapsed() < deadline_ms)
        socket.waitForReadyRead(100);
    return socket.canReadLine() && socket.readLine().trimmed() == "ok";
}

} // namespace

QString SingleInstance::server_name(const QString &data_dir)
{
    // The folder itself, however it was named: a symbolic link to it, or a path through "..",
    // reaches the process that holds it. A folder not there yet has no other name.
    const QFileInfo folder(data_dir);
    const QString canonical = folder.canonicalFilePath();
    const QByteArray key
        = (canonical.isEmpty() ? QDir::cleanPath(folder.absoluteFilePath()) : canonical).toUtf8();
    const QString hash = QString::fromLatin1(
        QCryptographicHash::hash(key, QCryptographicHash::Sha256).toHex().left(16));
    return QDir(socket_folder())
        .filePath(QStringLiteral("velok-%1-%2").arg(QString::number(::getuid()), hash));
}

core::Result<SingleInstance::Lock> SingleInstance::take_lock(const QString &data_dir, int wait_ms)
{
    const QString name = server_name(data_dir);
    const QString lock_path = QDir(data_dir).filePath(QStringLiteral("velok.lock"));
    auto lock = std::make_shared<QLockFile>(lock_path);
    // Only a dead holder makes the lock stale, however long the holder has been running.
    lock->setStaleLockTime(0);
    QElapsedTimer timer;
    timer.start();
    // The holder may still be starting up, or be ending: retry until it answers or lets go.
    while (!lock->tryLock(0)) {
        if (lock->error() != QLockFile::LockFailedError)
            return core::fail("cannot lock the data folder " + data_dir.toStdString());
        if (hand_over(name, timer, wait_ms)) {
            qCInfo(lcShell) << "handed the new window to the running process";
            return Lock { Outcome::HandedOver, nullptr };
        }
        if (timer.elapsed() >= wait_ms)
            return core::fail("another process holds the data folder and does not answer");
        QThread::msleep(100);
    }
    // It names this process and its host: the owner's, like the folder it lies in.
    QFile::setPermissions(lock_path, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    return Lock { Outcome::Primary, std::move(lock) };
}

core::Result<SingleInstance::Outcome> SingleInstance::claim(
    const QString &data_dir, std::unique_ptr<SingleInstance> &primary, int wait_ms)
{
    auto taken = take_lock(data_dir, wait_ms);
    if (!taken)
        return core::fail(taken.error());
    if (taken->outcome == Outcome::HandedOver)
        return Outcome::HandedOver;
    auto listening = listen(data_dir, std::move(taken->lock));
    if (!listening)
        return core::fail(listening.error());
    primary = std::move(*listening);
    return Outcome::Primary;
}

core::Result<std::unique_ptr<SingleInstance>> SingleInstance::listen(
    const QString &data_dir, std::shared_ptr<QLockFile> lock)
{
    const QString name = server_name(data_dir);
    std::unique_ptr<SingleInstance> self(new SingleInstance);
    self->m_lock = std::move(lock);
    self->m_server = new QLocalServer(self.get());
    self->m_server->setSocketOptions(QLocalServer::UserAccessOption);
    // A socket left by a holder that died; the lock says no live process owns it.
    QLocalServer::removeServer(name);
    if (!self->m_server->listen(name))
        return core::fail("cannot listen on " + name.toStdString() + ": "
            + self->m_server->errorString().toStdString());
    SingleInstance *raw = self.get();
    connect(self->m_server, &QLocalServer::newConnection, raw, [raw] {
        while (QLocalSocket *socket = raw->m_server->nextPendingConnection()) {
            connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
            connect(socket, &QLocalSocket::readyRead, socket, [raw, socket] {
                if (!socket->canReadLine()) {
                    if (socket->bytesAvailable() > 256)
                        socket->abort();
                    return;
                }
                const QString request = QString::fromUtf8(socket->readLine().trimmed());
                socket->write("ok\n");
                socket->disconnectFromServer();
                qCInfo(lcShell).noquote() << "request from a new launch:" << request;
                if (request == QLatin1String(k_new_window) && raw->m_handler)
                    raw->m_handler(request);
            });
        }
    });
    return self;
}

SingleInstance::~SingleInstance() = default;

void SingleInstance::stop_listening()
{
    if (m_server)
        m_server->close();
}

void SingleInstance::on_request(std::function<void(const QString &)> handler)
{
    m_handler = std::move(handler);
}

} // namespace velok::shell
