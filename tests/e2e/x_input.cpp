/*
 * Sends real keyboard and mouse input to the program through xdotool and reads back what is needed
 * to aim it. Each request ends in one runner that starts xdotool on the given display; its window
 * ids are passed on as plain text. Typing first waits for the window to hold the X focus, while
 * clicks and moves address the window by id and need no such wait. Points are measured in a page,
 * so a page that does not start at the window's corner needs its offset added by the caller.
 */
#include "e2e/x_input.h"

#include <QProcess>
#include <QProcessEnvironment>

#include "core/json.h"
#include "e2e/page_driver.h"
#include "support/temp_folder.h"

namespace velok::test {

// Empty when xdotool cannot start, runs past 10 s, crashes or exits non-zero; a success that
// prints nothing gives an empty string instead.
std::optional<QString> xdo(const QString &display, const QStringList &args)
{
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("DISPLAY"), display);
    p.setProcessEnvironment(env);
    p.start(QStringLiteral("xdotool"), args);
    if (!p.waitForFinished(10000) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0)
        return std::nullopt;
    // Trimmed because callers compare the answer with a window id, which a trailing newline would
    // make unequal.
    return QString::fromUtf8(p.readAllStandardOutput()).trimmed();
}

QString program_window(const QString &display, qint64 pid)
{
    QString id;
    wait_until(
        [&] {
            const QStringList found = xdo(display,
                { QStringLiteral("search"), QStringLiteral("--onlyvisible"),
                    QStringLiteral("--pid"), QString::number(pid), QStringLiteral("--name"),
                    QStringLiteral("^Velok App") })
                                          .value_or(QString())
                                          .split(u'\n', Qt::SkipEmptyParts);
            // Two matches count as none, so the wait goes on until exactly one window is left;
            // after 20 s without that the id stays empty.
            id = found.size() == 1 ? found.front() : QString();
            return !id.isEmpty();
        },
        20000);
    return id;
}

::testing::AssertionResult x_input(const QString &display, const QStringList &args)
{
    if (!xdo(display, args))
        return ::testing::AssertionFailure() << "xdotool " << args.join(u' ').toStdString();
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult keys(
    const QString &display, const QString &window, const QStringList &args)
{
    QString focused;
    const bool ours = wait_until(
        [&] {
            // A failed query reads as no focus and is tried again.
            focused = xdo(display, { QStringLiteral("getwindowfocus") }).value_or(QString());
            return focused == window;
        },
        10000);
    if (!ours)
        return ::testing::AssertionFailure()
            << "the program's window " << window.toStdString()
            << " has not got the X input focus in 10 s (the window " << focused.toStdString()
            << " has it); keys would go there";
    return x_input(display, args);
}

::testing::AssertionResult click(
    const QString &display, const QString &window, double x, double y, int button)
{
    // Fractions are cut off, so 120.5 becomes 120.
    return x_input(display,
        { QStringLiteral("mousemove"), QStringLiteral("--window"), window, QString::number(int(x)),
            QString::number(int(y)), QStringLiteral("click"), QString::number(button) });
}

std::optional<std::pair<double, double>> centre(PageDriver &page, const QString &selector)
{
    // Where the caller clicks next: once the page takes input.
    page.input_taken();
    // Dumping the selector as JSON makes it a quoted script string, so quotes inside it, as in
    // [data-t="x"], arrive escaped. An element without an offsetParent, such as one under display:
    // none, gives null.
    std::optional<json> r = page.eval(
        QStringLiteral("(() => { const e = document.querySelector(%1); if (!e || !e.offsetParent) "
                       "return null; const r = e.getBoundingClientRect(); return [r.x + r.width / "
                       "2, r.y + r.height / 2]; })()")
            .arg(QString::fromStdString(json(selector.toStdString()).dump())));
    if (!r || !r->is_array() || r->size() != 2)
        return std::nullopt;
    return std::make_pair((*r)[0].get<double>(), (*r)[1].get<double>());
}

::testing::AssertionResult move_to(
    PageDriver &page, const QString &display, const QString &window, std::pair<double, double> at)
{
    const int x = int(at.first);
    const int y = int(at.second);
    // The listener must be in place before the pointer moves, or the event would be missed. It
    // ignores events made by script.
    if (!page.eval(QStringLiteral(
            "window.__pointerAt ?? addEventListener('pointermove', (e) => {"
            " if (e.isTrusted) window.__pointerAt = [e.clientX, e.clientY]; }, true), true")))
        return ::testing::AssertionFailure() << "no page to follow the pointer in";
    if (auto moved = x_input(display,
            { QStringLiteral("mousemove"), QStringLiteral("--window"), window, QString::number(x),
                QString::number(y) });
        !moved)
        return moved;
    // Within 1.5 pixels allows for rounding: for 120 asked, 121 passes and 122 does not.
    if (!page.wait_for(QStringLiteral("!!window.__pointerAt && Math.abs(__pointerAt[0] - %1) < 1.5"
                                      " && Math.abs(__pointerAt[1] - %2) < 1.5")
                           .arg(x)
                           .arg(y)))
        return ::testing::AssertionFailure()
            << "the page never saw the pointer at " << x << ", " << y << ": "
            << page.eval(QStringLiteral("window.__pointerAt ?? null")).value_or(json()).dump();
    return ::testing::AssertionSuccess();
}

} // namespace velok::test
