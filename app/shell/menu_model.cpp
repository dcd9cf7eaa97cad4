#include "shell/menu_model.h"

#include <string>

namespace velok::shell {

namespace {

using K = MenuEntry::Kind;
using S = MenuEntry::Standard;

MenuEntry item(std::string_view label, std::string_view id, std::string_view accel = {})
{
    return { K::Item, label, id, accel, S::None, true };
}
MenuEntry standard(std::string_view label, S which)
{
    return { K::Predefined, label, {}, {}, which, true };
}
MenuEntry separator()
{
    return { K::Separator, {}, {}, {}, S::None, true };
}

std::vector<Submenu> build()
{
    std::vector<Submenu> menus;
    menus.push_back({ "Файл",
        {
            item("Новая вкладка", "new-tab", "CmdOrCtrl+T"),
            item("Новое окно", "new-window", "CmdOrCtrl+N"),
            item("Новое окно в режиме инкогнито", "new-private-window", "CmdOrCtrl+Shift+N"),
            item("Закрыть вкладку", "close-tab", "CmdOrCtrl+W"),
            separator(),
            item("Печать…", "print", "CmdOrCtrl+P"),
            item("Удалить данные о работе в браузере…", "clear-data", "CmdOrCtrl+Shift+Delete"),
            separator(),
            item("Подключить конфиг инфраструктуры…", "import-config"),
            separator(),
            standard("Выход", S::Quit),
        } });
    menus.push_back({ "Правка",
        {
            standard("Отменить", S::Undo),
            standard("Повторить", S::Redo),
            separator(),
            standard("Вырезать", S::Cut),
            standard("Копировать", S::Copy),
            standard("Вставить", S::Paste),
            standard("Выделить всё", S::SelectAll),
            separator(),
            item("Найти на странице", "find", "CmdOrCtrl+F"),
        } });
    menus.push_back({ "Вид",
        {
            item("Адресная строка", "focus-address", "CmdOrCtrl+L"),
            item("Панель Zarn", "toggle-sidebar", "CmdOrCtrl+J"),
            // A plain Ctrl here and for the tab steps, unlike the others.
            item("История", "history", "Ctrl+H"),
            item("Загрузки", "downloads", "CmdOrCtrl+Shift+J"),
            item("Обновить", "reload", "CmdOrCtrl+R"),
            item("Назад", "back", "Alt+Left"),
            item("Вперёд", "forward", "Alt+Right"),
            separator(),
            item("Следующая вкладка", "next-tab", "Ctrl+Tab"),
            item("Предыдущая вкладка", "prev-tab", "Ctrl+Shift+Tab"),
            separator(),
            item("Масштаб +", "zoom-in", "CmdOrCtrl+="),
            item("Масштаб \u2212", "zoom-out", "CmdOrCtrl+-"),
            item("Сбросить масштаб", "zoom-reset", "CmdOrCtrl+0"),
            item("Во весь экран", "fullscreen", "F11"),
            separator(),
            item("Инструменты разработчика (страница)", "devtools-page", "F12"),
            item("Инструменты разработчика (интерфейс)", "devtools-ui", "CmdOrCtrl+Shift+I"),
        } });
    MenuEntry notifications = item("Уведомления инфраструктуры", "notifications");
    notifications.enabled = false;
    MenuEntry sync_keys = item("Синхронизировать ключи PGP", "sync-keys");
    sync_keys.enabled = false;
    menus.push_back({ "Инструменты",
        {
            item("Перевести выделенный текст", "translate", "CmdOrCtrl+Shift+Y"),
            item("Перевести страницу", "translate-page"),
            { K::Check, "Шумоподавление микрофона (RNNoise)", "noise", {}, S::None, true },
            separator(),
            notifications,
            sync_keys,
        } });
    menus.push_back({ "ИИ",
        {
            item("Синхронный перевод", "voice", "CmdOrCtrl+Shift+U"),
            item("ИИ-модели…", "voice-settings"),
            separator(),
            item("Tessary Studio", "studio"),
        } });
    return menus;
}

} // namespace

const std::vector<Submenu> &app_menu_model()
{
    static const std::vector<Submenu> menus = build();
    return menus;
}

std::string accelerator_to_key_sequence(std::string_view accelerator)
{
    std::string out;
    std::size_t start = 0;
    while (start <= accelerator.size()) {
        std::size_t plus = accelerator.find('+', start);
        // A trailing "+" is the key itself ("CmdOrCtrl++" is not used, "Ctrl+=" is).
        if (plus == start && start + 1 == accelerator.size())
            plus = std::string_view::npos;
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
