#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <functional>

namespace velok::test {

// A fresh folder removed when the test ends.
class TempFolder
{
public:
    TempFolder();
    QString path() const { return m_dir.path(); }
    QString file(const QString &relative) const;
    // Writes a file (folders included) and returns its path.
    QString write(const QString &relative, const QByteArray &content) const;
    QByteArray read(const QString &relative) const;
    bool exists(const QString &relative) const;
    // Every file below `relative` (hidden ones too) whose bytes contain `needle`.
    QStringList files_containing(const QString &relative, const QByteArray &needle) const;

private:
    QTemporaryDir m_dir;
};

// Runs the event loop until `done` holds or `timeout_ms` passes; returns `done()`.
bool wait_until(const std::function<bool()> &done, int timeout_ms = 10000);

} // namespace velok::test
