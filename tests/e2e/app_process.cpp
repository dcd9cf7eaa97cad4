/*
 * Starts velok-app as a child process for end-to-end tests, gathers its standard error in one
 * buffer, and ends it. The constructor prepares an environment that each launch hands to the
 * process, so changes made through env(), self_test() or debug_on() must come before start(). With
 * debugging on, start() reads the buffer to learn the port and may launch several times.
 * wait_for_output() searches the same buffer, and stop() and wait_exit() add what is left in the
 * pipe before giving the exit code.
 */
#include "e2e/app_process.h"

#include <QRegularExpression>
#include <QTcpServer>

#include <csignal>
#include <cstdio>

namespace velok::test {

AppProcess::AppProcess(const TempFolder &root)
    : m_env(QProcessEnvironment::systemEnvironment())
{
    m_env.insert(QStringLiteral("ZARN_USER_DATA"), root.file(QStringLiteral("data")));
    m_env.insert(QStringLiteral("XDG_CONFIG_HOME"), root.file(QStringLiteral("config")));
    m_env.insert(QStringLiteral("XDG_DATA_HOME"), root.file(QStringLiteral("local")));
    m_env.insert(QStringLiteral("TMPDIR"), root.path());
    m_env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    m_env.insert(QStringLiteral("QTWEBENGINE_DISABLE_SANDBOX"), QStringLiteral("1"));
    m_env.insert(QStringLiteral("QT_LOGGING_RULES"), QStringLiteral("velok.*.info=true"));
    // Never the user's keyring: the wrapping key goes to the file in XDG_CONFIG_HOME.
    m_env.remove(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"));
    m_process.setProcessChannelMode(QProcess::SeparateChannels);
    // Qt emits this signal only while events are processed or a waitFor call runs, so m_output
    // doesn't grow during a blocking wait of another kind.
    QObject::connect(&m_process, &QProcess::readyReadStandardError,
        [this] { m_output += m_process.readAllStandardError(); });
}

void AppProcess::kill_hard()
{
    m_process.kill();
    m_process.waitForFinished(10000);
}

// Ends the process while m_output still exists: the handler for standard error appends to it, and
// it is destroyed before m_process.
AppProcess::~AppProcess()
{
    if (m_process.state() != QProcess::NotRunning) {
        m_process.kill();
        m_process.waitForFinished(5000);
    }
}

void AppProcess::self_test(const QString &mirelo_base)
{
    m_env.insert(QStringLiteral("ZARN_E2E"), QStringLiteral("1"));
    m_env.insert(QStringLiteral("ZARN_E2E_MIRELO_BASE"), mirelo_base);
}

void AppProcess::start_once(const QStringList &args)
{
    // A "ui loaded" left from an earlier launch would otherwise satisfy the waits for this one.
    m_output.clear();
    m_process.setProcessEnvironment(m_env);
    const QString program = qEnvironmentVariable("VELOK_BINARY_DIR") + QStringLiteral("/velok-app");
    // With m_through { "a", "b" } and args { "c" }, this runs a with b, the program's path and c.
    if (m_through.isEmpty())
        m_process.start(program, args);
    else
        m_process.start(m_through.first(), m_through.mid(1) + QStringList { program } + args);
    m_process.waitForStarted(10000);
}

void AppProcess::start(const QStringList &args)
{
    if (!m_debug) {
        start_once(args);
        return;
    }
    static const QRegularExpression listening(
        QStringLiteral("DevTools listening on ws://127\\.0\\.0\\.1:(\\d+)/"));
    for (int attempt = 0; attempt < 5; ++attempt) {
        // Listening on port 0 makes the system pick a free port. The probe must close before the
        // engine can bind it, and in that gap another process may take it, hence the attempts.
        QTcpServer probe;
        if (!probe.listen(QHostAddress::LocalHost, 0))
            break;
        const quint16 offered = probe.serverPort();
        probe.close();
        m_env.insert(QStringLiteral("QTWEBENGINE_REMOTE_DEBUGGING"),
            QStringLiteral("127.0.0.1:%1").arg(offered));
        start_once(args);
        // The engine says where it listens as it starts, well before its first page has
        // loaded; a page loaded without that line means the port was taken (it says nothing).
        wait_until(
            [&] {
                return listening.match(output()).hasMatch()
                    || output().contains(QStringLiteral("ui loaded"))
                    || m_process.state() == QProcess::NotRunning;
            },
            60000);
        if (const auto found = listening.match(output()); found.hasMatch()) {
            m_debug_port = found.captured(1).toInt();
            return;
        }
        // An early exit or a timeout is no sign of a taken port, so there is no retry;
        // debug_port() stays 0 if no launch has found one, which callers can test.
        if (m_process.state() == QProcess::NotRunning
            || !output().contains(QStringLiteral("ui loaded")))
            return;
        std::fprintf(stderr, "debugging port %d was taken; starting again\n", int(offered));
        // QProcess refuses to start while its previous process is running.
        m_process.kill();
        m_process.waitForFinished(5000);
    }
}

bool AppProcess::wait_for_output(const QString &text, int timeout_ms)
{
    // The wait also ends when the process does, so the text is checked once more to tell the two
    // apart.
    return wait_until(
               [&] { return output().contains(text) || m_process.state() == QProcess::NotRunning; },
               timeout_ms)
        && output().contains(text);
}

int AppProcess::stop()
{
    // Stopped before, or ended by itself: there is no process to signal (its id reads 0, which
    // would signal this test's own process group).
    if (m_process.state() == QProcess::NotRunning)
        return wait_exit();
    ::kill(pid_t(m_process.processId()), SIGTERM);
    if (!m_process.waitForFinished(15000)) {
        m_process.kill();
        m_process.waitForFinished(5000);
        return -1;
    }
    m_output += m_process.readAllStandardError();
    if (m_process.exitStatus() != QProcess::NormalExit || m_process.exitCode() != 0)
        std::fprintf(stderr, "velok-app ended with %s %d; its last output:\n%s\n",
            m_process.exitStatus() == QProcess::CrashExit ? "signal" : "code", m_process.exitCode(),
            m_output.right(4000).constData());
    return m_process.exitCode();
}

int AppProcess::wait_exit(int timeout_ms)
{
    // waitForFinished is false for a process that has already ended.
    if (m_process.state() != QProcess::NotRunning && !m_process.waitForFinished(timeout_ms))
        return -1;
    m_output += m_process.readAllStandardError();
    return m_process.exitCode();
}

} // namespace velok::test
