#pragma once

namespace velok::host {
class AppHost;
}

namespace velok::speech {

// Switches the noise filter of every open tab's page, keeps the menu's check mark in step and
// tells the UI ("noise:update"). The caller has changed the setting already. Main thread.
void set_noise_suppression(host::AppHost &app, bool enabled);

// Puts the noise suppression and page voice scripts into every tab, and follows the tabs'
// loads: a new document forgets the microphone and the translated page and gets the filter
// switch, a finished one in the session's tab hears again.
void register_page_commands();

} // namespace velok::speech
