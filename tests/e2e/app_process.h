#pragma once

#include <QProcess>
#include <QProcessEnvironment>
#include <QString>

#include "support/temp_folder.h"

namespace velok::test {

// Runs the built velok-app offscreen with its own data, config and temporary folders, and
// collects what it writes to standard error.
class AppProcess
{
public:
    explicit AppProcess(const TempFolder &root);
    ~AppProcess();

    QProcessEnvironment &env() { return m_env; }
    // Opens the program's web views to the debugging protocol on loopback. The engine takes no
    // port 0, so start() offers it a free port and starts again on another when a different
    // process took that one first; debug_port() is the port the engine said it listens on.
    void debug_on() { m_debug = true; }
    int debug_port() const { return m_debug_port; }
    // The self-test mode, the infrastructure's requests going to `mirelo_base`.
    void self_test(const QString &mirelo_base);
    void start(const QStringList &args = {});
    // Starts the program through `command` (a program and its arguments, which then runs the
    // program's path and arguments), as `setpriv` does.
    void run_through(const QStringList &command) { m_through = command; }
    // Waits until standard error holds `text`.
    bool wait_for_output(const QString &text, int timeout_ms = 30000);
    QString output() const { return QString::fromUtf8(m_output); }
    qint64 pid() const { return m_process.processId(); }
    // Asks the program to quit and waits for it.
    int stop();
    // Kills the program with SIGKILL, as a crash ends it, and waits for it.
    void kill_hard();
    // Waits for the program to end by itself; its exit code, or -1 when it goes on running.
    int wait_exit(int timeout_ms = 30000);

private:
    void start_once(const QStringList &args);

    QProcess m_process;
    bool m_debug = false;
    int m_debug_port = 0;
    QProcessEnvironment m_env;
    QByteArray m_output;
    QStringList m_through;
};

} // namespace velok::test
