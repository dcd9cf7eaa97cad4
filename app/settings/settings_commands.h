#pragma once

#include <functional>

namespace velok::host {
class AppHost;
}

namespace velok::settings {

// What follows a `settings_update` whose patch names "voice" (the voice subsystem's page mix
// and restart check), run on the runtime after the settings are saved.
using VoiceChangedHook = std::function<void(host::AppHost &app)>;
void set_voice_changed_hook(VoiceChangedHook hook);

// Binds `settings_update` and gives the state snapshot its settings and the start its version
// record.
void register_settings_commands();

} // namespace velok::settings
