/*
 * Passes events to one installed sink, addressed to a single label, to each label from
 * ui_labels(), or to the one ui_label_of() gives for a window.
 */
#include "kernel/events.h"

#include "core/locked.h"
#include "kernel/ui_windows.h"

namespace velok::kernel {

namespace {
core::Locked<EventSink> g_event_sink;
} // namespace

void set_event_sink(EventSink sink)
{
    g_event_sink.set(std::move(sink));
}

void emit_event(const QString &label, std::string_view event, const json &payload)
{
    const EventSink sink = g_event_sink.get();
    // Without a sink the event is dropped silently, unlike Channel::send(), which returns a
    // failure.
    if (sink)
        sink(label, event, payload);
}

void emit_to_ui(std::string_view event, const json &payload)
{
    for (const QString &ui : ui_windows().ui_labels())
        emit_event(ui, event, payload);
}

void emit_to_window_ui(const QString &window, std::string_view event, const json &payload)
{
    const QString ui = ui_label_of(window);
    if (!ui.isEmpty())
        emit_event(ui, event, payload);
}

} // namespace velok::kernel
