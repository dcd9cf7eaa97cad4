#pragma once

#include <QString>
#include <QStringList>

#include <gtest/gtest.h>
#include <optional>
#include <utility>

namespace velok::test {

class PageDriver;

// xdotool on the test's display: its trimmed standard output, or none when it failed.
std::optional<QString> xdo(const QString &display, const QStringList &args);

// The program's shown main window, as the X server names it; empty when there is none.
QString program_window(const QString &display, qint64 pid);

// Real input from the X server's test extension; the program gets it through its own event
// loop, a moment later, so the callers wait for what it does.
::testing::AssertionResult x_input(const QString &display, const QStringList &args);

// Keys go to the window that holds the X input focus, which the window manager hands out in its
// own time: they are typed only once the program's window has it.
::testing::AssertionResult keys(
    const QString &display, const QString &window, const QStringList &args);

// A click of a mouse button (1 left, 2 middle) at a point of the program's window, in its
// logical pixels (the display's scale is 1).
::testing::AssertionResult click(
    const QString &display, const QString &window, double x, double y, int button = 1);

// The centre of the first element that matches `selector` in a page, or none when none is
// rendered.
std::optional<std::pair<double, double>> centre(PageDriver &page, const QString &selector);

// Moves the pointer to a point of the program's window and waits until `page` has seen it
// there: the engine may fold moves that follow each other closely into the last.
::testing::AssertionResult move_to(
    PageDriver &page, const QString &display, const QString &window, std::pair<double, double> at);

} // namespace velok::test
