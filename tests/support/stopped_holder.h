#pragma once

#include <QString>

#include <sys/types.h>

namespace velok::test {

// A second process that takes the lock of the folder `dir` (flock on the folder, as
// core::FolderLock takes it) and is then stopped with the lock held, as a program of the same
// data folder that a debugger or SIGSTOP froze in the middle of a save. Killed, if still there,
// when this ends.
class StoppedHolder
{
public:
    explicit StoppedHolder(const QString &dir);
    ~StoppedHolder();
    StoppedHolder(const StoppedHolder &) = delete;
    StoppedHolder &operator=(const StoppedHolder &) = delete;

    // Whether the process holds the lock and is stopped.
    bool holding() const { return m_holding; }
    // Continues the process, which lets go of the lock and ends; waits for its end.
    void let_go();

private:
    pid_t m_pid = -1;
    bool m_holding = false;
};

} // namespace velok::test
