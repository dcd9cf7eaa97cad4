#pragma once

namespace velok::settings {

// Binds `settings_update`.
void register_settings_commands();

} // namespace velok::settings
