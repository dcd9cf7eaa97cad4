#pragma once

#include <QRectF>
#include <qcoro/qcorotask.h>

#include "core/json.h"
#include "core/result.h"
#include "host/webview.h"
#include "studio/proxy_service.h"

namespace velok::host {
class AppHost;
}

namespace velok::kernel {
struct AppState;
}

namespace velok::studio {

inline constexpr char k_panel_label[] = "studio-panel";

// Makes sure the studio runs and the proxy listens, restyles the studio from `look`, and shows
// the panel web view at `bounds` (creating it the first time).
QCoro::Task<core::Result<void>> studio_panel_open(
    host::AppHost &app, kernel::AppState &state, QRectF bounds, json look);
// Main thread: moves a shown panel; a hidden one stays where it is.
void studio_panel_place(host::AppHost &app, kernel::AppState &state, const QRectF &bounds);
// Main thread: parks a shown panel left of the window, keeping its page.
void studio_panel_hide(host::AppHost &app, kernel::AppState &state);
// Hides and closes the panel, then ends the studio server this program started.
QCoro::Task<void> studio_stop(host::AppHost &app, kernel::AppState &state);

// "http://127.0.0.1:" and the proxy's port: the origin of the panel's pages.
QString proxy_base(const ProxyAccess &access);
// The panel's web view on the proxy's page at `base`, with the page script in `mode`: its bridge
// out of the studio's reach, and the program's own pages refused as a tab refuses them.
core::Result<host::WebViewOptions> panel_view_options(
    const QString &base, const std::string &mode, const QRectF &bounds);

// Where a parked panel goes: left of the window with 64 pixels to spare.
QRectF parked_panel(const QRectF &bounds);

} // namespace velok::studio
