#pragma once

namespace velok::shell {

// Binds the shell's own front-end commands: native message boxes, developer tools, full
// screen and the app menu's data.
void register_app_commands();

} // namespace velok::shell
