#pragma once

#include <QString>
#include <QStringList>

namespace velok::test {

// Keeps the log lines of the process (the program's categories and the engine's "js" console)
// while it lives, for a test that waits for the line written when something was decided.
class LogWatch
{
public:
    LogWatch();
    ~LogWatch();
    LogWatch(const LogWatch &) = delete;
    LogWatch &operator=(const LogWatch &) = delete;

    // How many lines so far contain `part`.
    int count(const QString &part) const;
    // Runs the event loop until `n` lines contain `part`.
    bool wait_for(const QString &part, int n = 1, int timeout_ms = 10000) const;
    QStringList lines() const;
};

} // namespace velok::test
