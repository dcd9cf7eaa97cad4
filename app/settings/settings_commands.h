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

// What follows a `settings_update` that switched `noiseSuppression` (the tab pages' filter, the
// menu's check mark and the UI), run on the runtime after the settings are saved.
using NoiseChangedHook = std::function<void(host::AppHost &app, bool enabled)>;
void set_noise_changed_hook(NoiseChangedHook hook);

// Binds `settings_update` and gives the state snapshot its settings and the start its version
// record.
void register_settings_commands();

} // namespace velok::settings
