/*
 * Forks a child that takes an exclusive flock on a folder, reports over a pipe and stops itself,
 * so the lock stays held by a frozen process. The parent counts it as holding only after both the
 * byte and the stop have been seen. Later the child is either continued, so that it exits, or
 * killed; both ways reap it.
 */
#include "support/stopped_holder.h"

#include <QFile>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

namespace velok::test {

StoppedHolder::StoppedHolder(const QString &dir)
{
    // Encoded before the fork, since the child must not allocate.
    const QByteArray name = QFile::encodeName(dir);
    int ready[2];
    if (::pipe2(ready, O_CLOEXEC) != 0)
        return;
    m_pid = ::fork();
    if (m_pid == 0) {
        // Only async-signal-safe calls in the child of a process with threads.
        const int fd = ::open(name.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0 || ::flock(fd, LOCK_EX) != 0)
            ::_exit(1);
        const char one = '1';
        if (::write(ready[1], &one, 1) != 1)
            ::_exit(1);
        ::kill(::getpid(), SIGSTOP);
        ::_exit(0);
    }
    ::close(ready[1]);
    char got = 0;
    ssize_t n;
    do
        n = ::read(ready[0], &got, 1);
    while (n < 0 && errno == EINTR);
    ::close(ready[0]);
    // A child that exits early closes the pipe, so the read gives 0.
    if (m_pid < 0 || n != 1)
        return;
    int status = 0;
    m_holding = ::waitpid(m_pid, &status, WUNTRACED) == m_pid && WIFSTOPPED(status);
}

void StoppedHolder::let_go()
{
    if (m_pid <= 0)
        return;
    ::kill(m_pid, SIGCONT);
    int status = 0;
    while (::waitpid(m_pid, &status, 0) < 0 && errno == EINTR) { }
    m_pid = -1;
    m_holding = false;
}

StoppedHolder::~StoppedHolder()
{
    if (m_pid <= 0)
        return;
    ::kill(m_pid, SIGKILL);
    int status = 0;
    while (::waitpid(m_pid, &status, 0) < 0 && errno == EINTR) { }
}

} // namespace velok::test
