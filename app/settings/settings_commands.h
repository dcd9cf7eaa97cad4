#pragma once

namespace velok::settings {

// Binds `settings_update` and gives the state snapshot its settings and the start its version
// record.
void register_settings_commands();

} // namespace velok::settings
