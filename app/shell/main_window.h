#pragma once

#include <QString>

#include "core/json.h"
#include "core/result.h"

namespace velok::host {
class AppHost;
}

namespace velok::kernel {
struct AppState;
}

namespace velok::shell {

inline constexpr int k_main_width = 1400;
inline constexpr int k_main_height = 900;
inline constexpr int k_main_min_width = 800;
inline constexpr int k_main_min_height = 500;

QString main_window_title(bool private_mode);

// "window.__VK_APPEARANCE = {...}; window.__VK_PRIVATE = true;"
QString ui_init_script_text(const json &appearance, bool private_mode);
QString ui_init_script(host::AppHost &app);

core::Result<void> create_main_window(host::AppHost &app);
// Opens another window of the same kind: its own UI web view on the same page, its own tabs,
// labelled "window-N" and "ui-N". When the first window was closed while others stayed open,
// it comes back instead, with its labels, its page loaded anew and no tabs. Main thread.
core::Result<void> open_ui_window(host::AppHost &app);

// Adds the three release-note keys of the developer tools to a browser preferences file.
// A file that exists but cannot be read or parsed is left alone.
void edit_profile_preferences(const QString &path);
// Before the engine opens the profile kept in `webview_data_dir`.
void prepare_webview_profile(const QString &webview_data_dir);

// Quits the program, once pages that would lose what their user did there have been asked
// about: with any, the user is asked once (how many) whether to quit; "Stay" keeps everything
// as it was. Main thread.
void quit_when_left(host::AppHost &app);
// The user has chosen to quit (or nothing asked): the windows' closes go ahead.
bool quit_decided();
// The quit of a signal from outside: nobody is asked.
void quit_without_asking();
// Whether the quit under way is a signal's, which asks nobody.
bool quit_unasked();
// A quit the user called off at a later question (unsaved history): the next one asks again.
void quit_abandoned();
// Shows and focuses "main" once per process; callable from any thread.
void show_main_window(host::AppHost &app);

} // namespace velok::shell
