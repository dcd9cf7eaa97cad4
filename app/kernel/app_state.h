#pragma once

#include <QList>
#include <QPointer>
#include <QRectF>
#include <QString>

#include <atomic>
#include <map>
#include <memory>
#include <optional>

#include "core/locked.h"
#include "kernel/view_cover.h"

class QAction;
class QMenuBar;

namespace velok::history {
class HistoryStore;
}

namespace velok::agent {
class LlmAborts;
class SessionStore;
} // namespace velok::agent

namespace velok::tabs {
struct Tabs;
}

namespace velok::settings {
struct SettingsStore;
struct PasswordStore;
} // namespace velok::settings

namespace velok::infra {
class InfraShared;
struct MireloState;
} // namespace velok::infra
namespace velok::speech {
struct VoiceState;
}
namespace velok::studio {
struct StudioState;
}

namespace velok::shell {
class Updater;
}

namespace velok::kernel {

struct PopupState;

// The program's one state object, built once by setup and never torn down. Each part that
// changes after start-up sits behind its own lock. Lock order where two are held together:
// the infrastructure's read lock before the tab table's; `ui_url` before `ui_url_alt`; the
// popup's `anchor` before its `up_anchor_y`.
struct AppState
{
    // The browser data folder of every web view the program creates (never changes).
    std::optional<QString> webview_data_dir;

    // The user agent the program announces; empty until the UI reports its own.
    core::Locked<QString> user_agent;
    // The base of the app's own pages, and a second base consulted first (never written).
    core::Locked<std::optional<QString>> ui_url;
    core::Locked<std::optional<QString>> ui_url_alt;

    // Visits, downloads and site icons; set once by setup, never replaced.
    std::shared_ptr<history::HistoryStore> history;

    // The first window's tab table and placement sequence numbers (placement lock before the
    // table's).
    std::shared_ptr<tabs::Tabs> tabs;
    // The tab sets of the windows opened after the first, by window label. Its lock is never
    // taken while a tab table's is held.
    core::Locked<std::map<QString, std::shared_ptr<tabs::Tabs>>> window_tabs;

    // The settings of the run with their file paths; set by setup before the state is shared.
    std::shared_ptr<core::Locked<settings::SettingsStore>> settings;

    // Saved logins and the pending offer, each behind its own lock; set by setup.
    std::shared_ptr<settings::PasswordStore> passwords;

    // The infrastructure configuration behind its reader-writer lock, shared with the tab views'
    // request marking and the background tasks; set by setup, never replaced.
    std::shared_ptr<infra::InfraShared> infra;
    // The services block: page storage, session watcher, avatars; set by setup.
    std::shared_ptr<infra::MireloState> mirelo;
    // The running chat requests by id, and the chat folder's store; set by setup.
    std::shared_ptr<agent::LlmAborts> llm_aborts;
    std::shared_ptr<agent::SessionStore> sessions;

    // Signed in to the infrastructure.
    std::atomic<bool> signed_in { false };

    // Items of the application menu that change after it is built: the noise-suppression check
    // item and the two items enabled only while signed in ("notifications", "sync-keys"). Use
    // `set_noise_menu_checked` and `set_signed_in_menu_enabled` (kernel/menu_items.h).
    core::Locked<QPointer<QAction>> noise_menu_item;
    core::Locked<QList<QPointer<QAction>>> signed_in_items;
    // The whole menu, whose labels follow the interface language (`retranslate_app_menu`).
    core::Locked<QPointer<QMenuBar>> app_menu;

    // Whether the shown tab's page view is hidden (UI covers and native message boxes).
    ViewCover view_cover;

    // The voice features: models folder, the one voice session, downloads (speech/voice_state.h);
    // set by setup.
    std::shared_ptr<speech::VoiceState> voice;

    // The local model studio: its key, server, output and flags (studio/studio_state.h); set by
    // setup.
    std::shared_ptr<studio::StudioState> studio;
    // Where the studio panel is shown; empty while it is not (written by its commands only).
    core::Locked<std::optional<QRectF>> studio_panel_bounds;

    // The one popup web view (kernel/popup_state.h).
    std::shared_ptr<PopupState> popup;
    // The updater made from the built-in configuration (shell/updater.h).
    std::shared_ptr<shell::Updater> updater;
};

// Set once during setup when the command line holds "--private".
bool is_private();
void set_private_mode();

} // namespace velok::kernel
