#pragma once

#include <string_view>
#include <vector>

namespace velok::shell {

// One entry of the application menu. Labels are Russian source texts, shown in the interface
// language; accelerators use "CmdOrCtrl" for the platform's command key.
struct MenuEntry
{
    enum class Kind { Item, Check, Predefined, Separator };
    enum class Standard { None, Undo, Redo, Cut, Copy, Paste, SelectAll, Quit };

    Kind kind = Kind::Item;
    std::string_view label;
    std::string_view id; // empty for predefined items and separators
    std::string_view accelerator; // empty: none
    Standard standard = Standard::None;
    bool enabled = true;
};

struct Submenu
{
    std::string_view label;
    std::vector<MenuEntry> entries;
};

// The five submenus in menu-bar order. The check mark of "noise" is set by the caller.
const std::vector<Submenu> &app_menu_model();

// The keys the engine's own browser answers in every page, beside the menu's accelerators, bound
// to the same action: for a menu id, its further key sequences in Qt's portable notation ("F5" for
// "reload", Ctrl with the "+" key for "zoom-in", which Qt also matches for the keypad's "+");
// none for other ids. "reload-nocache" has no menu item, only these keys.
std::vector<std::string_view> browser_keys(std::string_view id);
inline constexpr char k_reload_nocache[] = "reload-nocache";

// "CmdOrCtrl+Shift+N" -> "Ctrl+Shift+N" in Qt's portable key-sequence notation.
std::string accelerator_to_key_sequence(std::string_view accelerator);

} // namespace velok::shell
