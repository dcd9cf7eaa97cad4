#pragma once

#include <QRectF>
#include <qcoro/qcorotask.h>

#include "core/json.h"
#include "core/result.h"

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

// Where a parked panel goes: left of the window with 64 pixels to spare.
QRectF parked_panel(const QRectF &bounds);

} // namespace velok::studio
