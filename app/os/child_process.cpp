/*
 * Starts a program in a process group of its own, with its standard streams on pipes or /dev/null,
 * and tells how it ended. spawn makes the pipes, describes the child's side to posix_spawn and
 * keeps the parent's ends in the object. The take methods hand those ends to the caller, and the
 * destructor closes whichever were not taken. poll and wait share m_exit: once either has
 * collected the child, both answer from it and kill does nothing.
 */
#include "os/child_process.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace velok::os {

namespace {

// Leaves -1 behind, so closing the same variable twice is harmless; spawn's close_all relies on
// that after some ends are already closed.
void close_fd(int &fd)
{
    if (fd >= 0)
        ::close(fd);
    fd = -1;
}

// An exit with 3 gives { false, 3 }; an end by SIGKILL gives { true, 9 }.
ChildExit exit_of(int status)
{
    if (WIFSIGNALED(status))
        return { true, WTERMSIG(status) };
    return { false, WIFEXITED(status) ? WEXITSTATUS(status) : 0 };
}

// The environment with the overrides applied, as "NAME=value" texts.
std::vector<QByteArray> environment_with(const std::vector<std::pair<QString, QString>> &env)
{
    std::vector<QByteArray> out;
    for (char **e = environ; e && *e; ++e) {
        const QByteArray entry(*e);
        const QByteArray name = entry.left(entry.indexOf('='));
        bool replaced = false;
        for (const auto &[n, v] : env)
            replaced = replaced || n.toUtf8() == name;
        if (!replaced)
            out.push_back(entry);
    }
    for (const auto &[n, v] : env) {
        // The '=' belongs to the prefix, so overriding PATH leaves PATHEXT alone. With A=2 and
        // then A=3 among the overrides, the second pass removes A=2 before adding A=3.
        const QByteArray prefix = n.toUtf8() + '=';
        const QByteArray entry = prefix + v.toUtf8();
        // A later override of the same name wins.
        std::erase_if(out, [&prefix](const QByteArray &e) { return e.startsWith(prefix); });
        out.push_back(entry);
    }
    return out;
}

} // namespace

core::Result<std::unique_ptr<ChildProcess>> ChildProcess::spawn(const SpawnOptions &options)
{
    static std::once_flag sigpipe_once;
    std::call_once(sigpipe_once, [] { ::signal(SIGPIPE, SIG_IGN); });

    int in[2] = { -1, -1 };
    int out[2] = { -1, -1 };
    int err[2] = { -1, -1 };
    auto close_all = [&] {
        for (int *p : { in, out, err }) {
            close_fd(p[0]);
            close_fd(p[1]);
        }
    };
    // O_CLOEXEC keeps these descriptors out of the child; only the copies made onto 0, 1 and 2
    // stay open there. A leaked write end of its input would keep the child from ever seeing the
    // end of it.
    if ((options.pipe_stdin && ::pipe2(in, O_CLOEXEC) != 0) || ::pipe2(out, O_CLOEXEC) != 0
        || (!options.discard_stderr && ::pipe2(err, O_CLOEXEC) != 0)) {
        // Saved first, because closing the pipes may change errno.
        const int e = errno;
        close_all();
        return core::fail(std::strerror(e));
    }

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (options.pipe_stdin)
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    else
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    if (options.discard_stderr)
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    else
        posix_spawn_file_actions_adddup2(&actions, err[1], 2);

    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t defaults;
    sigemptyset(&defaults);
    // An ignored signal stays ignored across exec, and so does a blocked one. The child therefore
    // gets SIGPIPE back at its default and starts with an empty signal mask.
    sigaddset(&defaults, SIGPIPE);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setsigmask(&attr, &none);
    // 0 makes a new group whose id is the child's pid, which is what lets kill address the group
    // as -m_pid.
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(
        &attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

    const QByteArray program = options.program.toLocal8Bit();
    std::vector<QByteArray> arg_bytes { program };
    for (const QString &a : options.args)
        arg_bytes.push_back(a.toLocal8Bit());
    // The pointers lead into arg_bytes, and envp's into env_bytes, so both lists are complete
    // before they are taken and stay unchanged until posix_spawn returns.
    std::vector<char *> argv;
    for (QByteArray &a : arg_bytes)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<QByteArray> env_bytes = environment_with(options.env);
    std::vector<char *> envp;
    for (QByteArray &e : env_bytes)
        envp.push_back(e.data());
    envp.push_back(nullptr);

    pid_t pid = -1;
    const int rc
        = ::posix_spawn(&pid, program.constData(), &actions, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    // The parent lets go of the child's ends. Were out[1] kept open here, a reader of the output
    // would never see its end.
    close_fd(in[0]);
    close_fd(out[1]);
    close_fd(err[1]);
    if (rc != 0) {
        close_all();
        // posix_spawn returns its error number and does not report through errno.
        return core::fail(std::strerror(rc));
    }
    std::unique_ptr<ChildProcess> child(new ChildProcess);
    child->m_pid = pid;
    child->m_stdin = in[1];
    child->m_stdout = out[0];
    child->m_stderr = err[0];
    return child;
}

ChildProcess::~ChildProcess()
{
    close_fd(m_stdin);
    close_fd(m_stdout);
    close_fd(m_stderr);
}

int ChildProcess::take_stdin()
{
    return std::exchange(m_stdin, -1);
}

int ChildProcess::take_stdout()
{
    return std::exchange(m_stdout, -1);
}

int ChildProcess::take_stderr()
{
    return std::exchange(m_stderr, -1);
}

std::optional<ChildExit> ChildProcess::poll()
{
    // A collected pid may be given to another process, so it is never asked about again.
    if (m_exit)
        return m_exit;
    int status = 0;
    const pid_t r = ::waitpid(m_pid, &status, WNOHANG);
    if (r == 0)
        return std::nullopt;
    // A failed waitpid gives { false, -1 }, a code no normal exit can have, since those run from 0
    // to 255.
    m_exit = r == m_pid ? exit_of(status) : ChildExit { false, -1 };
    return m_exit;
}

ChildExit ChildProcess::wait()
{
    if (m_exit)
        return *m_exit;
    int status = 0;
    pid_t r = -1;
    // A signal handled by this process can interrupt the wait, which says nothing about the child.
    do
        r = ::waitpid(m_pid, &status, 0);
    while (r < 0 && errno == EINTR);
    m_exit = r == m_pid ? exit_of(status) : ChildExit { false, -1 };
    return *m_exit;
}

void ChildProcess::kill()
{
    // After the child was collected, its number may name an unrelated group.
    if (!m_exit)
        ::kill(-m_pid, SIGKILL);
}

} // namespace velok::os
