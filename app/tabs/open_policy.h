#pragma once

#include <qcoro/qcorotask.h>

#include "tabs/tab_table.h"

namespace velok::host {
class AppHost;
class WebView;
} // namespace velok::host

namespace velok::tabs {

// A page opens a tab only with its user's activation, as browsers' popup blocking does: an
// event a script makes counts for nothing, and one activation opens at most one tab, whichever
// way the page asks (a link, window.open, a window of the engine's own); what a burst asks for
// beyond that is dropped.

// For a page's own new window: the engine blocks those made without an activation and spends
// the activation on the one it lets through; a window the page may not show in a tab is
// dropped (`new_window_allowed`), the others become a tab after the page's own.
void watch_new_windows(host::AppHost &app, TabId id, host::WebView *view);

// For the link command: true when the calling tab's page holds a user activation, which is
// spent by this (so the engine lets no window of the page's own through on it either). One
// check runs per tab at a time; the calls that come while it runs get false.
QCoro::Task<bool> take_user_activation(host::AppHost &app, TabId id);

} // namespace velok::tabs
