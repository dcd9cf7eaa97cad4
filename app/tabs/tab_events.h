#pragma once

#include <QString>
#include <QUrl>

#include <functional>
#include <optional>
#include <utility>

#include "core/json.h"
#include "core/result.h"
#include "tabs/tab_table.h"

namespace velok::tabs {

// The engine's history state of a tab's page, read when it reports an event.
struct HistoryState
{
    bool can_go_back = false;
    bool can_go_forward = false;
};

// The ASCII serialisation of an address's origin ("null" when opaque); empty when it does not
// parse.
QString url_origin(const QString &address);

// A page load started or finished. A blank document reported while the tab already has an
// address of its own is the first step of a navigation and is ignored (returns false).
// Otherwise the record follows the page and the load signal is published.
bool record_page_load(core::Locked<TabTable> &table, TabId id, bool started, const QString &address,
    HistoryState history);

// The page's address changed without a load (history API, fragment). The address comes from
// the engine, never from the page's own scripts.
bool record_page_url(
    core::Locked<TabTable> &table, TabId id, const QString &address, HistoryState history);

// A page's title as the program keeps it (in the tab, its updates and the history): at most
// this many UTF-16 units, cut before a character that would not fit whole. A page may set a
// title of any length, and every update and saved visit would carry all of it.
inline constexpr qsizetype k_title_limit = 4096;
QString bounded_title(const QString &title);

// A new document title, bounded; returns the tab's address (empty when the tab is gone).
QString record_title(core::Locked<TabTable> &table, TabId id, const QString &title);

// The page-information script's result: its title (bounded), with the view's history as it
// stands when the script answered. Its `url` is the page's own claim and is not taken. Returns
// the tab's url and title, or nothing when it is gone.
std::optional<std::pair<QString, QString>> apply_page_info(
    core::Locked<TabTable> &table, TabId id, const json &info, HistoryState history);

// An icon fetched for `page_url` lands only on a tab that still shows exactly that address and
// has another icon; returns whether the tab changed.
bool set_tab_favicon(
    core::Locked<TabTable> &table, TabId id, const QString &page_url, const QString &icon);

// A page's request for a guarded feature (camera, microphone, location …): granted without a
// prompt only to a secure origin on an infrastructure host, judged by the requesting origin,
// never by the address of the page that embeds it.
bool permission_allowed(
    const QUrl &origin, const std::function<bool(const QString &)> &is_infra_host);

// A page asked for a link in a new tab: only absolute http and https addresses.
core::Result<QString> check_page_link(const QString &text);

} // namespace velok::tabs
