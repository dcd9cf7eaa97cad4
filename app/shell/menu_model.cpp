/*
 * Holds the application menu as data and translates its key notation for Qt. build lays out the
 * submenus once, app_menu_model keeps the result for the life of the process, and build_app_menu
 * in menu.cpp turns the entries into actions. An id ties an entry to its effect: it is what the
 * menu's sink receives, and browser_keys looks up further keys by it. The menu builder passes
 * accelerators through accelerator_to_key_sequence before binding them.
 */
#include "shell/menu_model.h"

#include <string>

#include "core/source_text.h"

namespace velok::shell {

namespace {

using K = MenuEntry::Kind;
using S = MenuEntry::Standard;
// Labels are source texts: the menu shows them in the interface language.
using core::source_text;

// Label, id and accelerator are stored as views, not copies, so their text must outlive the model,
// as string literals do.
MenuEntry item(std::string_view label, std::string_view id, std::string_view accel = {})
{
    return { K::Item, label, id, accel, S::None, true };
}
// Has no id and no accelerator: menu.cpp chooses the action by `which`, and binds Ctrl+Q to Quit
// itself.
MenuEntry standard(std::string_view label, S which)
{
    return { K::Predefined, label, {}, {}, which, true };
}
MenuEntry separator()
{
    return { K::Separator, {}, {}, {}, S::None, true };
}

// Ids are matched by text elsewhere: menu.cpp looks for "noise", "notifications" and "sync-keys",
// and browser_keys for "zoom-in" and "reload". A renamed id must change there too.
std::vector<Submenu> build()
{
    std::vector<Submenu> menus;
    menus.push_back({ source_text("Файл"),
        {
            item(source_text("Новая вкладка"), "new-tab", "CmdOrCtrl+T"),
            item(source_text("Новое окно"), "new-window", "CmdOrCtrl+N"),
            item(source_text("Новое окно в режиме инкогнито"), "new-private-window",
                "CmdOrCtrl+Shift+N"),
            item(source_text("Закрыть вкладку"), "close-tab", "CmdOrCtrl+W"),
            separator(),
            item(source_text("Печать…"), "print", "CmdOrCtrl+P"),
            item(source_text("Удалить данные о работе в браузере…"), "clear-data",
                "CmdOrCtrl+Shift+Delete"),
            separator(),
            item(source_text("Подключить конфиг инфраструктуры…"), "import-config"),
            separator(),
            standard(source_text("Выход"), S::Quit),
        } });
    menus.push_back({ source_text("Правка"),
        {
            standard(source_text("Отменить"), S::Undo),
            standard(source_text("Повторить"), S::Redo),
            separator(),
            standard(source_text("Вырезать"), S::Cut),
            standard(source_text("Копировать"), S::Copy),
            standard(source_text("Вставить"), S::Paste),
            standard(source_text("Выделить всё"), S::SelectAll),
            separator(),
            item(source_text("Найти на странице"), "find", "CmdOrCtrl+F"),
        } });
    menus.push_back({ source_text("Вид"),
        {
            item(source_text("Адресная строка"), "focus-address", "CmdOrCtrl+L"),
            item(source_text("Панель Zarn"), "toggle-sidebar", "CmdOrCtrl+J"),
            // A plain Ctrl here and for the tab steps, unlike the others.
            item(source_text("История"), "history", "Ctrl+H"),
            item(source_text("Загрузки"), "downloads", "CmdOrCtrl+Shift+J"),
            item(source_text("Обновить"), "reload", "CmdOrCtrl+R"),
            item(source_text("Назад"), "back", "Alt+Left"),
            item(source_text("Вперёд"), "forward", "Alt+Right"),
            separator(),
            item(source_text("Следующая вкладка"), "next-tab", "Ctrl+Tab"),
            item(source_text("Предыдущая вкладка"), "prev-tab", "Ctrl+Shift+Tab"),
            separator(),
            item(source_text("Масштаб +"), "zoom-in", "CmdOrCtrl+="),
            item(source_text("Масштаб \u2212"), "zoom-out", "CmdOrCtrl+-"),
            item(source_text("Сбросить масштаб"), "zoom-reset", "CmdOrCtrl+0"),
            item(source_text("Во весь экран"), "fullscreen", "F11"),
            separator(),
            item(source_text("Инструменты разработчика (страница)"), "devtools-page", "F12"),
            item(source_text("Инструменты разработчика (интерфейс)"), "devtools-ui",
                "CmdOrCtrl+Shift+I"),
        } });
    MenuEntry notifications = item(source_text("Уведомления инфраструктуры"), "notifications");
    // Starts disabled, like the item after it; set_signed_in_menu_enabled switches both later. The
    // flag is set here because the list below takes copies of the entries.
    notifications.enabled = false;
    MenuEntry sync_keys = item(source_text("Синхронизировать ключи PGP"), "sync-keys");
    sync_keys.enabled = false;
    menus.push_back({ source_text("Инструменты"),
        {
            item(source_text("Перевести выделенный текст"), "translate", "CmdOrCtrl+Shift+Y"),
            item(source_text("Перевести страницу"), "translate-page"),
            { K::Check, source_text("Шумоподавление микрофона (RNNoise)"), "noise", {}, S::None,
                true },
            separator(),
            notifications,
            sync_keys,
        } });
    menus.push_back({ source_text("ИИ"),
        {
            item(source_text("Синхронный перевод"), "voice", "CmdOrCtrl+Shift+U"),
            item(source_text("ИИ-модели…"), "voice-settings"),
            separator(),
            item(source_text("Tessary Studio"), "studio"),
        } });
    return menus;
}

} // namespace

// The returned views point at string literals, so they stay valid after the vector is gone.
std::vector<std::string_view> browser_keys(std::string_view id)
{
    // On a keyboard whose "+" is a key of its own (German, the keypad) Ctrl with "+" never
    // reads as "Ctrl+=".
    if (id == "zoom-in")
        return { "Ctrl++" };
    if (id == "reload")
        return { "F5" };
    if (id == k_reload_nocache)
        return { "Ctrl+F5", "Shift+F5" };
    return {};
}

const std::vector<Submenu> &app_menu_model()
{
    // Built on the first call, and only once even if several threads arrive together. The returned
    // reference stays valid until the process exits.
    static const std::vector<Submenu> menus = build();
    return menus;
}

// Cuts the text at each "+", renames the parts Qt spells differently and joins them again:
// "CmdOrCtrl+Shift+Delete" gives "Ctrl", "Shift" and "Del", so "Ctrl+Shift+Del".
std::string accelerator_to_key_sequence(std::string_view accelerator)
{
    std::string out;
    std::size_t start = 0;
    // The bound is inclusive, so an empty accelerator makes one pass with an empty part and
    // returns an empty string.
    while (start <= accelerator.size()) {
        // In "Ctrl++" the first cut is at index 4. The next search starts at 5 and finds the "+"
        // there, the last of 6 characters, so it is kept as a part.
        std::size_t plus = accelerator.find('+', start);
        // A trailing "+" is the key itself ("CmdOrCtrl++" is not used, "Ctrl+=" is).
        if (plus == start && start + 1 == accelerator.size())
            plus = std::string_view::npos;
        // The last part has no "+" after it, and npos as the length takes all that remains.
        std::string_view part = accelerator.substr(
            start, plus == std::string_view::npos ? std::string_view::npos : plus - start);
        if (!out.empty())
            out += '+';
        if (part == "CmdOrCtrl" || part == "CommandOrControl")
            out += "Ctrl";
        else if (part == "Delete")
            out += "Del";
        else
            out += part;
        if (plus == std::string_view::npos)
            break;
        start = plus + 1;
    }
    return out;
}

} // namespace velok::shell
