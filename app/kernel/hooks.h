#pragma once

#include <functional>

namespace velok::host {
class AppHost;
}

namespace velok::kernel {

// What a lower subsystem tells a higher one without knowing it: the settings say that the look
// (theme, background, language) changed, and the tabs, which register the hook, redraw what shows
// it.
using LookChangedHook = std::function<void(host::AppHost &app, bool language_changed)>;
void set_look_changed_hook(LookChangedHook hook);
// Runs the hook on the calling thread; nothing when none is registered.
void look_changed(host::AppHost &app, bool language_changed);

} // namespace velok::kernel
