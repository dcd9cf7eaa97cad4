#pragma once

#include <QString>
#include <QUrl>

#include "address/start_pages.h"
#include "core/locked.h"
#include "settings/settings_record.h"
#include "tabs/tab_engine.h"
#include "tabs/tab_events.h"

namespace velok::history {
class HistoryStore;
}

// What the files of the tab engine share among themselves: the view glue (tab_engine.cpp),
// the navigation policy (tab_navigation.cpp), the icon pipeline (tab_icons.cpp) and the hooks
// of other subsystems in a tab's page (tab_page_hooks.cpp). Nothing outside tabs/ includes it.
namespace velok::tabs::engine {

// An address as the engine's signals carry it, fully encoded.
QString url_text(const QUrl &url);

// The view's session history as Back and Forward go. Main thread.
HistoryState history_of(host::WebView *view);

// The program's own bases ("ui" and its alternative) as the address rules take them.
address::AppBases app_bases(host::AppHost &app);
// A copy of the settings, or the defaults while none are loaded.
settings::Settings settings_copy(host::AppHost &app);
// The history of this run, if it keeps one.
history::HistoryStore *history_store(host::AppHost &app);

// Navigation policy.
core::Locked<InfraHooks> &infra_hooks();
bool is_infra_host(const QString &host);
// Schemes that tab pages load themselves; anything else belongs to another program.
bool loads_in_tab(const QString &scheme);
// New windows, navigations and permission requests of a tab's page. Main thread.
void attach_navigation_policy(host::AppHost &app, TabId id, host::WebView *view);
// After a refused load of the program's own page: the tab reads the address it holds again.
void show_held_address(host::AppHost &app, TabId id, host::WebView *view);

// Icon pipeline: the collector now and once more a little later. Main thread.
void collect_page_icons(host::AppHost &app, TabId id, const ViewHandle &view);

// A script of the tabs' own resources.
QString script_resource(const QString &name);

// Hooks of other subsystems in a tab's page. Main thread.
void page_finished(host::AppHost &app, TabId id, host::WebView *view, const QString &address);
void page_title_changed(host::AppHost &app, const QString &url, const QString &title);
void tab_gone(host::AppHost &app, TabId id);

} // namespace velok::tabs::engine
