#pragma once

#include <QString>
#include <QStringList>

#include <mutex>

namespace velok::kernel {

// The first window and its UI web view keep the labels the rest of the program names.
inline constexpr char k_main_window[] = "main";
inline constexpr char k_main_ui[] = "ui";

// Window "window-N" holds the UI web view "ui-N"; "main" holds "ui". Empty for any other label.
QString ui_label_of(const QString &window);
// The window of a UI web view label, the reverse of `ui_label_of`; empty for other labels.
QString window_of_ui(const QString &ui_label);
// "ui" or "ui-" and a number: a UI web view of some window.
bool is_ui_label(const QString &label);
// The label of the n-th window opened after the first (n from 2).
QString window_label(int n);

// The windows with a UI that are open, in the order they opened, and the one the user worked
// in last. The first window is there from the start. Any thread.
class UiWindows
{
public:
    UiWindows();

    // A new window's label, not in use before in this run.
    QString next_label();
    void add(const QString &window);
    // The current window falls back to the latest opened of those left.
    void remove(const QString &window);
    bool contains(const QString &window) const;
    QStringList windows() const;
    QStringList ui_labels() const;

    // The window a command or an action without a window of its own is meant for.
    QString current() const;
    // Ignored for a window that is not open.
    void set_current(const QString &window);

private:
    mutable std::mutex m_mutex;
    QStringList m_windows;
    QString m_current;
    int m_next = 2;
};

// The process's one list.
UiWindows &ui_windows();

} // namespace velok::kernel
