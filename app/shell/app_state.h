#pragma once

#include <QString>

#include <atomic>
#include <optional>

#include "core/locked.h"

namespace velok::shell {

// The program's one state object, built once by setup and never torn down. Each part that
// changes after start-up sits behind its own lock. Lock order where two are held together:
// `ui_url` before `ui_url_alt`.
struct AppState
{
    // The browser data folder of every web view the program creates (never changes).
    std::optional<QString> webview_data_dir;

    // The user agent the program announces; empty until the UI reports its own.
    core::Locked<QString> user_agent;
    // The base of the app's own pages, and a second base consulted first (never written).
    core::Locked<std::optional<QString>> ui_url;
    core::Locked<std::optional<QString>> ui_url_alt;

    // Signed in to the infrastructure.
    std::atomic<bool> signed_in { false };
};

// Set once during setup when the command line holds "--private".
bool is_private();
void set_private_mode();

} // namespace velok::shell
