#pragma once

#include <QFileInfo>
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
        // The first display number that no other server holds.
        int number = 140;
        while (QFileInfo::exists(QStringLiteral("/tmp/.X%1-lock").arg(number))
            || QFileInfo::exists(QStringLiteral("/tmp/.X11-unix/X%1").arg(number)))
            ++number;
        m_display = QStringLiteral(":%1").arg(number);
        m_server.start(xvfb,
            { m_display, QStringLiteral("-screen"), QStringLiteral("0"),
                QStringLiteral("1600x1000x24"), QStringLiteral("-nolisten"),
                QStringLiteral("tcp") });
        const QString socket = QStringLiteral("/tmp/.X11-unix/X%1").arg(number);
        if (!wait_until([&] { return QFileInfo::exists(socket); }, 10000))
            return QStringLiteral("Xvfb did not start on ") + m_display;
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

    // Starts the program on this display, its web views open to debugging; the port they
    // listen on.
    int start_app(AppProcess &app) const
    {
        app.env().insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
        app.env().insert(QStringLiteral("DISPLAY"), m_display);
        app.debug_on();
        app.start();
        return app.debug_port();
    }

private:
    QProcess m_server;
    QProcess m_wm;
    QString m_display;
};

} // namespace velok::test
