#pragma once

#include <QString>

namespace velok::host {

// Qt's own texts (its dialogs, the engine's context menu) in the interface language, from the
// translations installed with Qt; the default locale becomes that language's, so the web engine,
// started after this, draws its own pages (the error page) in it too. A language Qt has no
// translation for keeps Qt's English. Main thread; may run again when the language changes, the
// engine keeping the language it started with.
void use_interface_language(const QString &code);

// A key's name in a shortcut ("Ctrl", "Shift", "Alt", "Del") as Qt's translations give it in the
// interface language ("Strg", "Umschalt", "Alt", "Entf" in German): shortcuts shown as text name
// their keys as Qt's own menus do.
QString shortcut_key_name(const char *key);

// The locale name of an interface language code, as Qt's translations and the engine's locale
// files name it: "de" -> "de", "pt" -> "pt_BR", "zh" -> "zh_CN".
QString interface_locale_name(const QString &code);

} // namespace velok::host
