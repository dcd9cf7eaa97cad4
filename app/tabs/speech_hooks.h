#pragma once

#include <QString>

#include <functional>

#include "core/locked.h"
#include "tabs/tab_table.h"

namespace velok::host {
class AppHost;
}

namespace velok::tabs {

// What the voice and translation part puts into every tab's page and hears of its loads; each
// may be empty.
struct SpeechTabHooks
{
    // The noise suppression script of a new tab view (the page's world), with the switch
    // given.
    std::function<QString(host::AppHost &app)> noise_script;
    // The page voice script (the bridge's world).
    std::function<QString(host::AppHost &app)> voice_script;
    // A document of the tab started (`started`) or finished loading. Main thread.
    std::function<void(host::AppHost &app, TabId id, bool started)> page_load;
};
void set_speech_tab_hooks(SpeechTabHooks hooks);

namespace engine {
core::Locked<SpeechTabHooks> &speech_tab_hooks();
}

} // namespace velok::tabs
