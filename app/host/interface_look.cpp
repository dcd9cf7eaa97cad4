#include "host/interface_look.h"

#include <QApplication>
#include <QStyle>
#include <QStyleFactory>

#include "host/log.h"
#include "host/webview.h"
#include "host/window.h"

namespace velok::host {

namespace {

// The web interface's theme colours (theme.css) and what Qt needs beside them.
struct ThemeColours
{
    QColor bg; // the window
    QColor surface; // dialogs, menus, the page card
    QColor field; // fields and lists
    QColor alternate; // every other row of a list
    QColor button;
    QColor text;
    QColor muted; // placeholders
    QColor disabled; // at 3:1 on surface, field and button
    QColor highlight;
    QColor on_highlight;
    QColor link;
    QColor link_visited;
    QColor light, midlight, mid, dark, shadow; // the style's edges
};

const ThemeColours &colours(bool dark)
{
    static const ThemeColours light_theme { QColor(0xee, 0xf0, 0xf3), QColor(0xf6, 0xf7, 0xf9),
        QColor(0xff, 0xff, 0xff), QColor(0xf6, 0xf7, 0xf9), QColor(0xee, 0xf0, 0xf3),
        QColor(0x1f, 0x23, 0x28), QColor(0x64, 0x6c, 0x79), QColor(0x73, 0x7b, 0x86),
        QColor(0x24, 0x56, 0xc0), QColor(0xff, 0xff, 0xff), QColor(0x1f, 0x5b, 0xd0),
        QColor(0x6b, 0x3f, 0xc4), QColor(0xff, 0xff, 0xff), QColor(0xf6, 0xf7, 0xf9),
        QColor(0xc4, 0xc9, 0xd0), QColor(0xa9, 0xb0, 0xb9), QColor(0x6b, 0x73, 0x80) };
    static const ThemeColours dark_theme { QColor(0x1b, 0x1d, 0x21), QColor(0x24, 0x27, 0x2c),
        QColor(0x2c, 0x30, 0x36), QColor(0x30, 0x34, 0x3a), QColor(0x33, 0x37, 0x3e),
        QColor(0xe8, 0xea, 0xed), QColor(0xa3, 0xaa, 0xb4), QColor(0x8b, 0x92, 0x9c),
        QColor(0x2f, 0x5f, 0xb8), QColor(0xff, 0xff, 0xff), QColor(0x8a, 0xb4, 0xf8),
        QColor(0xc5, 0x8a, 0xf9), QColor(0x4a, 0x4f, 0x57), QColor(0x3f, 0x44, 0x4b),
        QColor(0x2a, 0x2d, 0x33), QColor(0x16, 0x18, 0x1c), QColor(0x0b, 0x0c, 0x0e) };
    return dark ? dark_theme : light_theme;
}

// What the platform gave, taken before the program first sets a look of its own.
struct SystemLook
{
    QString style;
    bool taken = false;
};

SystemLook &system_look()
{
    static SystemLook look;
    return look;
}

QString &current_theme()
{
    static QString theme = QStringLiteral("system");
    return theme;
}

bool is_own_theme(const QString &theme)
{
    return theme == QLatin1String("light") || theme == QLatin1String("dark");
}

} // namespace

QPalette theme_palette(const QString &theme)
{
    const ThemeColours &c = colours(theme == QLatin1String("dark"));
    QPalette p;
    const auto all = [&p](QPalette::ColorRole role, const QColor &colour) {
        p.setColor(QPalette::All, role, colour);
    };
    all(QPalette::Window, c.surface);
    all(QPalette::WindowText, c.text);
    all(QPalette::Base, c.field);
    all(QPalette::AlternateBase, c.alternate);
    all(QPalette::ToolTipBase, c.field);
    all(QPalette::ToolTipText, c.text);
    all(QPalette::PlaceholderText, c.muted);
    all(QPalette::Text, c.text);
    all(QPalette::Button, c.button);
    all(QPalette::ButtonText, c.text);
    all(QPalette::BrightText, c.on_highlight);
    all(QPalette::Highlight, c.highlight);
    all(QPalette::HighlightedText, c.on_highlight);
    all(QPalette::Link, c.link);
    all(QPalette::LinkVisited, c.link_visited);
    all(QPalette::Light, c.light);
    all(QPalette::Midlight, c.midlight);
    all(QPalette::Mid, c.mid);
    all(QPalette::Dark, c.dark);
    all(QPalette::Shadow, c.shadow);
    for (const auto role : { QPalette::WindowText, QPalette::Text, QPalette::ButtonText,
             QPalette::PlaceholderText, QPalette::HighlightedText })
        p.setColor(QPalette::Disabled, role, c.disabled);
    // A selection in a window without the keys keeps its colours: the file dialog's list
    // beside another window stays as readable.
    p.setColor(QPalette::Disabled, QPalette::Highlight, c.button);
    return p;
}

void use_interface_theme(const QString &theme)
{
    SystemLook &system = system_look();
    if (!system.taken) {
        system.style = QApplication::style() ? QApplication::style()->name() : QString();
        system.taken = true;
    }
    const QString next = is_own_theme(theme) ? theme : QStringLiteral("system");
    if (next == current_theme())
        return;
    current_theme() = next;
    if (is_own_theme(next)) {
        // One style in both themes; Fusion draws with the palette's colours alone.
        if (QApplication::style()->name().compare(QLatin1String("fusion"), Qt::CaseInsensitive))
            QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
        QApplication::setPalette(theme_palette(next));
    } else {
        if (QApplication::style()->name().compare(system.style, Qt::CaseInsensitive))
            if (QStyle *style = QStyleFactory::create(system.style))
                QApplication::setStyle(style);
        // A palette that sets nothing: the platform's and its style's own.
        QApplication::setPalette(QPalette());
    }
    for (QWidget *w : QApplication::topLevelWidgets())
        if (auto *window = qobject_cast<HostWindow *>(w)) {
            window->update();
            for (WebView *view : window->findChildren<WebView *>())
                view->follow_theme();
        }
    qCInfo(lcHost).noquote() << "interface theme" << next;
}

QString interface_theme()
{
    return current_theme();
}

QColor window_background()
{
    const QString &theme = current_theme();
    if (is_own_theme(theme))
        return colours(theme == QLatin1String("dark")).bg;
    return QApplication::palette().color(QPalette::Window);
}

} // namespace velok::host
