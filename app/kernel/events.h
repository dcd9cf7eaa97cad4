#pragma once

#include <QString>

#include <functional>
#include <string_view>

#include "core/json.h"

namespace velok::kernel {

// Pushes an event ("tabs:update", "ui:toast", …) with its JSON payload to the web view with
// that label. Callable from any thread; an event for a web view that is gone is dropped.
void emit_event(const QString &label, std::string_view event, const json &payload);
// The same, to the UI web view of every open window (state that every window shows: settings,
// profile, notifications, downloads).
void emit_to_ui(std::string_view event, const json &payload);
// The same, to the UI web view of one window (its tabs, its popup, its menu's commands); dropped
// when the window has no UI.
void emit_to_window_ui(const QString &window, std::string_view event, const json &payload);

// The bridge installs the one function that delivers events; an empty label means every
// web view.
using EventSink
    = std::function<void(const QString &label, std::string_view event, const json &payload)>;
void set_event_sink(EventSink sink);

} // namespace velok::kernel
