#pragma once

#include <QString>
#include <qcoro/qcorotask.h>

#include <string>

#include "core/result.h"
#include "kernel/popup_geometry.h"

namespace velok::host {
class AppHost;
}

namespace velok::kernel {

// Closes any open popup and opens a new one of `kind` for the rectangle the UI asked for, in the
// window `window` of that UI; the page gets the UI's own init script after its kind and width.
// Every step that touches the popup's state and web views runs on the main thread in one go, so
// overlapping openings cannot leave a popup behind that nobody closes.
QCoro::Task<core::Result<void>> open_popup(host::AppHost &app, std::string kind,
    PopupRect requested, bool up, QString ui_init_script, QString window = QStringLiteral("main"));

// Gives the open popup its height and final place.
QCoro::Task<void> resize_popup(host::AppHost &app, double height);

// Closes the open popup, if any, and sends "popup:closed" to the UI of its window. Callable from
// any thread; off the main thread the work is queued there.
void close_popup(host::AppHost &app);

// How long a popup whose page never reports its height waits before it is shown anyway.
inline constexpr int k_popup_fallback_ms = 1500;

} // namespace velok::kernel
