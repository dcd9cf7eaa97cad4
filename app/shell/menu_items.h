#pragma once

namespace velok::shell {

struct AppState;

// Sets the check mark of the menu's noise-suppression item; callable from any thread.
void set_noise_menu_checked(AppState &state, bool checked);
// Enables or disables the menu items that need a signed-in user; callable from any thread.
void set_signed_in_menu_enabled(AppState &state, bool enabled);

} // namespace velok::shell
