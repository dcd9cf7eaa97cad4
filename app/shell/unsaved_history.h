#pragma once

namespace velok::host {
class AppHost;
}

namespace velok::kernel {
struct AppState;
}

namespace velok::shell {

// A history or downloads save that fails is told in the window, once, and again when saving
// fails anew after it had worked.
void tell_failed_history_saves(kernel::AppState &state);

// Closing the program while visits or downloads cannot be saved asks first: the user may stay
// (and free some space, after which they are saved) or quit and lose them. Closing one window
// of several, and an end the user did not ask for (a signal), never asks.
void ask_before_quitting_unsaved(host::AppHost &app);

} // namespace velok::shell
