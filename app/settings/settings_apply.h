#pragma once

#include <QString>

#include "core/json.h"

namespace velok::kernel {
struct AppState;
}

namespace velok::settings {

// What one settings change did, for the side effects that follow it outside the lock.
struct SettingsChange
{
    json view; // the command's result
    bool noise_changed = false;
    bool noise_suppression = false; // the new value
    bool voice_touched = false; // the patch named "voice"
    bool look_changed = false; // any of the six appearance values
    bool language_changed = false;
    std::string save_error; // why the change did not reach the disk; empty when it did
};

// The body of `settings_update`: merges and saves under the settings lock (taken three times,
// never across a side effect), announces the settings to every UI and says what changed.
SettingsChange apply_settings_change(kernel::AppState &state, const json &patch);

// "settings:update" with the settings view, to the UI of every window, after a change made
// anywhere (a window's own dialog or another's, a popup, an account page, a menu switch).
// Any thread.
void announce_settings(kernel::AppState &state);

// The appearance object of the current settings (defaults before they are loaded).
json current_appearance(kernel::AppState &state);

// A Russian source text in the current interface language.
QString localize(kernel::AppState &state, const QString &source);
// A finished message in the current interface language (`translate_message`).
QString localize_message(kernel::AppState &state, const QString &text);

} // namespace velok::settings
