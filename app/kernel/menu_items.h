#pragma once

#include <QString>

namespace velok::kernel {

struct AppState;

// Sets the check mark of the menu's noise-suppression item; callable from any thread.
void set_noise_menu_checked(AppState &state, bool checked);
// Enables or disables the menu items that need a signed-in user; callable from any thread.
void set_signed_in_menu_enabled(AppState &state, bool enabled);

// Gives every submenu and item of the application menu its label in the interface language
// again (after the language changed); callable from any thread.
void retranslate_app_menu(AppState &state);

// The property that keeps a menu action's Russian source label.
inline constexpr char k_menu_source_property[] = "velokSourceLabel";
// A source label in the interface language, as a menu text (a "&" is no mnemonic).
QString menu_label(const QString &source);

} // namespace velok::kernel
