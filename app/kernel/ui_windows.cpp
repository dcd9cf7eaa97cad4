/*
 * Translates between window labels and the labels of their UI web views, and keeps the list of
 * open windows with the current one. Both translations use one strict number parser, so a label it
 * accepts has a single spelling and converts back to itself. UiWindows refuses labels that have no
 * UI label, and its methods take one mutex for their whole body.
 */
#include "kernel/ui_windows.h"

namespace velok::kernel {

namespace {

constexpr QLatin1String k_window_prefix("window-");
constexpr QLatin1String k_ui_prefix("ui-");

// The number after a prefix: digits only, no leading zero, at least 2.
int number_after(const QString &label, QLatin1String prefix)
{
    if (!label.startsWith(prefix) || label.size() == prefix.size())
        return 0;
    const QStringView digits = QStringView(label).mid(prefix.size());
    // Zero stands for "no number". At most nine digits keeps the value within int (999999999
    // fits), and refusing a leading zero keeps "window-02" from being a second name for
    // "window-2".
    if (digits.front() == u'0' || digits.size() > 9)
        return 0;
    for (QChar c : digits)
        if (c < u'0' || c > u'9')
            return 0;
    const int n = digits.toInt();
    // "window-1" is refused, as the first window has a label without a number.
    return n >= 2 ? n : 0;
}

} // namespace

QString ui_label_of(const QString &window)
{
    if (window == QLatin1String(k_main_window))
        return QString::fromLatin1(k_main_ui);
    const int n = number_after(window, k_window_prefix);
    return n ? k_ui_prefix + QString::number(n) : QString();
}

QString window_of_ui(const QString &ui_label)
{
    if (ui_label == QLatin1String(k_main_ui))
        return QString::fromLatin1(k_main_window);
    const int n = number_after(ui_label, k_ui_prefix);
    return n ? window_label(n) : QString();
}

bool is_ui_label(const QString &label)
{
    return !window_of_ui(label).isEmpty();
}

QString window_label(int n)
{
    return k_window_prefix + QString::number(n);
}

UiWindows::UiWindows()
    : m_windows { QString::fromLatin1(k_main_window) }
    , m_current(QString::fromLatin1(k_main_window))
{ }

// The counter only grows, so a closed window's label is not handed out again; the first call gives
// "window-2". The window is listed only once add is called.
QString UiWindows::next_label()
{
    std::lock_guard g(m_mutex);
    return window_label(m_next++);
}

void UiWindows::add(const QString &window)
{
    std::lock_guard g(m_mutex);
    if (ui_label_of(window).isEmpty() || m_windows.contains(window))
        return;
    m_windows.push_back(window);
}

void UiWindows::remove(const QString &window)
{
    std::lock_guard g(m_mutex);
    m_windows.removeAll(window);
    // The list is in opening order: with main, window-2 and window-3 open, removing the current
    // window-2 makes window-3 current.
    if (m_current == window)
        m_current = m_windows.isEmpty() ? QString() : m_windows.back();
}

bool UiWindows::contains(const QString &window) const
{
    std::lock_guard g(m_mutex);
    return m_windows.contains(window);
}

QStringList UiWindows::windows() const
{
    std::lock_guard g(m_mutex);
    return m_windows;
}

QStringList UiWindows::ui_labels() const
{
    std::lock_guard g(m_mutex);
    QStringList out;
    for (const QString &w : m_windows)
        out.push_back(ui_label_of(w));
    return out;
}

QString UiWindows::current() const
{
    std::lock_guard g(m_mutex);
    // Once the last window is removed nothing is current, and callers get the main label although
    // it is not on the list.
    return m_current.isEmpty() ? QString::fromLatin1(k_main_window) : m_current;
}

void UiWindows::set_current(const QString &window)
{
    std::lock_guard g(m_mutex);
    if (m_windows.contains(window))
        m_current = window;
}

UiWindows &ui_windows()
{
    // Built on the first call; the language makes that initialisation happen once even with
    // several threads.
    static UiWindows windows;
    return windows;
}

} // namespace velok::kernel
