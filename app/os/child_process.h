#pragma once

#include <QString>
#include <QStringList>

#include <memory>
#include <optional>
#include <sys/types.h>
#include <utility>
#include <vector>

#include "core/result.h"

namespace velok::os {

struct SpawnOptions
{
    QString program; // a path; not looked up on the search path
    QStringList args;
    // Set on top of this process's environment, in order.
    std::vector<std::pair<QString, QString>> env;
    // A pipe for the child's standard input instead of /dev/null.
    bool pipe_stdin = false;
    // Standard error to /dev/null instead of a pipe.
    bool discard_stderr = false;
};

// How a child ended.
struct ChildExit
{
    bool signalled = false;
    int code = 0; // the exit code, or the signal's number
};

// A child with its standard input on /dev/null (or a pipe) and its output and errors on two
// pipes (errors possibly discarded), in a
// process group of its own so that ending it ends whatever it started. Dropping the object
// neither waits for the child nor ends it.
class ChildProcess
{
public:
    // Fails with the system's error text. The first spawn makes this process ignore SIGPIPE
    // (a write to a child that has gone must not end the program); children start with it
    // at its default.
    static core::Result<std::unique_ptr<ChildProcess>> spawn(const SpawnOptions &options);
    ~ChildProcess();
    ChildProcess(const ChildProcess &) = delete;
    ChildProcess &operator=(const ChildProcess &) = delete;

    pid_t pid() const { return m_pid; }
    // The read ends of the two pipes, handed over once (-1 afterwards); the taker closes them.
    int take_stdin(); // the write end, when the options asked for a pipe
    int take_stdout();
    int take_stderr();

    // Without waiting: still running (nothing), or how it ended. A failed query counts as ended.
    std::optional<ChildExit> poll();
    // Blocks until the child ends.
    ChildExit wait();
    // SIGKILL to the child's process group; an error (it has gone) is ignored.
    void kill();

private:
    ChildProcess() = default;

    pid_t m_pid = -1;
    int m_stdin = -1;
    int m_stdout = -1;
    int m_stderr = -1;
    std::optional<ChildExit> m_exit;
};

} // namespace velok::os
