#include "kernel/events.h"

#include <mutex>

#include "kernel/ui_windows.h"

namespace velok::kernel {

namespace {
std::mutex g_mutex;
EventSink g_sink;
} // namespace

void set_event_sink(EventSink sink)
{
    std::lock_guard g(g_mutex);
    g_sink = std::move(sink);
}

void emit_event(const QString &label, std::string_view event, const json &payload)
{
    EventSink sink;
    {
        std::lock_guard g(g_mutex);
        sink = g_sink;
    }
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
