#pragma once

namespace velok::host {
class AppHost;
}

namespace velok::speech {

// Switches the noise filter of every open tab's page, keeps the menu's check mark in step and
// tells the UI ("noise:update"). The caller has changed the setting already. Main thread.
void set_noise_suppression(host::AppHost &app, bool enabled);

// Binds the commands of tab pages (`mic_state`, `voice_page_state`) and puts the noise
// suppression and page voice scripts into every tab.
void register_page_commands();

} // namespace velok::speech
