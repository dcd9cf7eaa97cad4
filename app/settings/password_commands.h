#pragma once

namespace velok::settings {

// Binds the eight saved-password commands.
void register_password_commands();

} // namespace velok::settings
