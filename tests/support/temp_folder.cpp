/*
 * File helpers for tests, with names resolved against one temporary folder, and a polling wait
 * that keeps Qt events flowing. An absolute name is not moved under the folder, as QDir::filePath
 * returns it unchanged.
 */
#include "support/temp_folder.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QThread>

namespace velok::test {

TempFolder::TempFolder() = default;

QString TempFolder::file(const QString &relative) const
{
    return QDir(m_dir.path()).filePath(relative);
}

QString TempFolder::write(const QString &relative, const QByteArray &content) const
{
    const QString p = file(relative);
    QDir().mkpath(QFileInfo(p).absolutePath());
    QFile f(p);
    if (f.open(QIODevice::WriteOnly))
        f.write(content);
    return p;
}

// A file that cannot be opened reads as empty, just like an empty one; exists() tells a missing
// file apart.
QByteArray TempFolder::read(const QString &relative) const
{
    QFile f(file(relative));
    if (!f.open(QIODevice::ReadOnly))
        return {};
    return f.readAll();
}

bool TempFolder::exists(const QString &relative) const
{
    return QFileInfo::exists(file(relative));
}

QStringList TempFolder::files_containing(const QString &relative, const QByteArray &needle) const
{
    QStringList found;
    QDirIterator it(file(relative), QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        QFile f(path);
        if (f.open(QIODevice::ReadOnly) && f.readAll().contains(needle))
            found << path;
    }
    return found;
}

bool wait_until(const std::function<bool()> &done, int timeout_ms)
{
    QDeadlineTimer deadline(timeout_ms);
    // The condition is tested before the deadline, so it runs at least once, even with a timeout
    // of 0.
    while (!done()) {
        if (deadline.hasExpired())
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        // Keeps the loop from spinning when no events are pending.
        QThread::msleep(2);
    }
    return true;
}

} // namespace velok::test
