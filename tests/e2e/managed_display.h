#pragma once

#include <QProcess>
#include <QStandardPaths>

#include "e2e/app_process.h"
#include "support/temp_folder.h"

namespace velok::test {

// A virtual X display with a real window manager on it, so that maximising is carried out by
// the window manager as on a desktop (the offscreen platform has none to ask).
class ManagedDisplay
{
public:
    ~ManagedDisplay()
    {
        for (QProcess *p : { &m_wm, &m_server }) {
            if (p->state() != QProcess::NotRunning) {
                p->terminate();
                if (!p->waitForFinished(5000))
                    p->kill();
                p->waitForFinished(2000);
            }
        }
    }

    // The reason when it cannot run here; empty once the display and its manager run.
    QString start()
    {
        const QString xvfb = QStandardPaths::findExecutable(QStringLiteral("Xvfb"));
        const QString openbox = QStandardPaths::findExecutable(QStringLiteral("openbox"));
        if (xvfb.isEmpty() || openbox.isEmpty())
            return QStringLiteral("needs Xvfb and openbox (./velok.sh deps installs them)");
        // The server takes the first free display number itself and writes it on its output,
        // so that two tests starting at once never share a display (and its focus).
        m_server.start(xvfb,
            { QStringLiteral("-displayfd"), QStringLiteral("1"), QStringLiteral("-screen"),
                QStringLiteral("0"), QStringLiteral("1600x1000x24"), QStringLiteral("-nolisten"),
                QStringLiteral("tcp") });
        QByteArray said;
        if (!wait_until(
                [&] {
                    said += m_server.readAllStandardOutput();
                    return said.contains('\n') || m_server.state() == QProcess::NotRunning;
                },
                10000)
            || !said.contains('\n'))
            return QStringLiteral("Xvfb did not start: ")
                + QString::fromUtf8(m_server.readAllStandardError());
        m_display = QStringLiteral(":") + QString::fromLatin1(said.trimmed());
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("DISPLAY"), m_display);
        m_wm.setProcessEnvironment(env);
        m_wm.start(openbox, { QStringLiteral("--sm-disable") });
        if (!m_wm.waitForStarted(5000))
            return QStringLiteral("openbox did not start");
        // Running on: the manager takes over the screen in a moment; a window mapped before
        // that is managed too once it has.
        wait_until([&] { return false; }, 1000);
        if (m_wm.state() == QProcess::NotRunning)
            return QStringLiteral("openbox ended: ")
                + QString::fromUtf8(m_wm.readAllStandardError());
        return {};
    }

    const QString &display() const { return m_display; }

    // Starts the program on this display, its web views open to debugging on `port`.
    void start_app(AppProcess &app, int port) const
    {
        app.env().insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
        app.env().insert(QStringLiteral("DISPLAY"), m_display);
        app.debug_on(port);
        app.start();
    }

private:
    QProcess m_server;
    QProcess m_wm;
    QString m_display;
};

} // namespace velok::test
