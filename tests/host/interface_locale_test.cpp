#include <QCoreApplication>
#include <QLocale>

#include <gtest/gtest.h>

#include "host/interface_locale.h"

using namespace velok;

namespace {

// A text of Qt's dialogs and one of the engine's page menu, as the current translators give them.
QString dialog_text()
{
    return QCoreApplication::translate("QFileDialog", "&Open");
}
QString page_menu_text()
{
    return QCoreApplication::translate("RenderViewContextMenuQt", "Back");
}

} // namespace

TEST(InterfaceLocale, QtsOwnTextsAndTheDefaultLocaleFollowTheLanguage)
{
    const struct
    {
        const char *code;
        const char *locale;
        const char *dialog;
        const char *menu;
    } cases[] = {
        { "de", "de_DE", "&Öffnen", "Zurück" },
        { "ru", "ru_RU", "&Открыть", "Назад" },
        // Qt's own language: its source texts
        { "en", "en_US", "&Open", "Back" },
        // translated dialogs, the engine's menu in Qt's English
        { "fr", "fr_FR", "&Ouvrir", "Back" },
        { "pt", "pt_BR", "&Abrir", "Back" },
        // no translation of Qt at all: English, the locale still the language's
        { "kk", "kk_KZ", "&Open", "Back" },
        // a switch back drops the other language's translators
        { "de", "de_DE", "&Öffnen", "Zurück" },
        { "en", "en_US", "&Open", "Back" },
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.code);
        host::use_interface_language(QString::fromLatin1(c.code));
        EXPECT_EQ(QLocale().name(), QLatin1String(c.locale));
        EXPECT_EQ(dialog_text(), QString::fromUtf8(c.dialog));
        EXPECT_EQ(page_menu_text(), QString::fromUtf8(c.menu));
    }
}

// The keys of a shortcut shown as text are named as Qt's own menus name them in the language.
TEST(InterfaceLocale, ShortcutKeysTakeTheLanguagesNames)
{
    const struct
    {
        const char *code;
        const char *ctrl, *shift, *del;
    } cases[] = {
        { "de", "Strg", "Umschalt", "Entf" },
        { "en", "Ctrl", "Shift", "Del" },
        // no translation of Qt: its own names
        { "kk", "Ctrl", "Shift", "Del" },
        { "de", "Strg", "Umschalt", "Entf" },
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.code);
        host::use_interface_language(QString::fromLatin1(c.code));
        EXPECT_EQ(host::shortcut_key_name("Ctrl"), QString::fromUtf8(c.ctrl));
        EXPECT_EQ(host::shortcut_key_name("Shift"), QString::fromUtf8(c.shift));
        EXPECT_EQ(host::shortcut_key_name("Del"), QString::fromUtf8(c.del));
    }
}
