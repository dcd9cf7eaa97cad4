#pragma once

#include <QProcess>
#include <QStandardPaths>

#include <gtest/gtest.h>

#include "e2e/app_process.h"
#include "e2e/page_driver.h"
#include "e2e/x_input.h"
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
        const QString xdotool = QStandardPaths::findExecutable(QStringLiteral("xdotool"));
        if (xvfb.isEmpty() || openbox.isEmpty() || xdotool.isEmpty())
            return QStringLiteral(
                "needs Xvfb, openbox and xdotool (./velok.sh deps installs them)");
        // Xvfb takes a free display itself and writes its number once it listens: two tests
        // that looked for a free number side by side would both take the same one.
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
        // The manager has taken over the screen once it answers for the desktops.
        auto managed = [&] {
            QProcess ask;
            ask.setProcessEnvironment(env);
            ask.start(xdotool, { QStringLiteral("get_desktop") });
            return ask.waitForFinished(5000) && ask.exitStatus() == QProcess::NormalExit
                && ask.exitCode() == 0;
        };
        if (!wait_until([&] { return m_wm.state() == QProcess::NotRunning || managed(); }, 30000))
            return QStringLiteral("openbox did not take over ") + m_display;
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

    // Starts the program here and waits for its main window on screen with its UI page laid
    // out (the toolbar placed; a loaded machine may take its time): `ui` is connected to that
    // page, `port` is the web views' debugging port and `window` the X window.
    ::testing::AssertionResult start_shown(
        AppProcess &app, PageDriver &ui, int &port, QString &window) const
    {
        port = start_app(app);
        if (port == 0)
            return ::testing::AssertionFailure()
                << "no debugging port: " << app.output().toStdString();
        if (!app.wait_for_output(QStringLiteral("main window shown"), 30000))
            return ::testing::AssertionFailure()
                << "no window shown: " << app.output().toStdString();
        window = program_window(m_display, app.pid());
        if (window.isEmpty())
            return ::testing::AssertionFailure() << "no shown window of the program";
        if (!ui.connect(port, QStringLiteral("velok://app/index.html"))
            || !ui.wait_for(
                QStringLiteral("document.querySelector('#app').dataset.tbPos === 'top'"), 30000))
            return ::testing::AssertionFailure() << ui.last_error();
        return ::testing::AssertionSuccess();
    }

private:
    QProcess m_server;
    QProcess m_wm;
    QString m_display;
};

} // namespace velok::test
