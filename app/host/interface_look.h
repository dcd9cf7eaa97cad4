#pragma once

#include <QColor>
#include <QPalette>
#include <QString>

namespace velok::host {

// What Qt draws itself (a page's question card, the context menus, the file, print and message
// dialogs, a page's list pickers) in the interface's theme, as the web interface draws its
// pages: "light" and "dark" take one style and the palette of that theme, anything else
// ("system") the style and palette the platform gave the program. Main thread; runs again
// whenever the theme changes, and the shown widgets follow.
void use_interface_theme(const QString &theme);

// The theme Qt draws in now: "light", "dark", or "system".
QString interface_theme();

// The palette of "light" or "dark" ("light" for any other name), with the colours of the web
// interface's theme: every text on its background at 4.5:1 or more, disabled text at 3:1.
QPalette theme_palette(const QString &theme);

// The background of the program's windows before their pages draw: the web interface's window
// colour in "light" and "dark", the platform palette's window colour for "system".
QColor window_background();

} // namespace velok::host
