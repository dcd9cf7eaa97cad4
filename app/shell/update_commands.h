#pragma once

namespace velok::shell {

// update_check, update_install.
void register_update_commands();

} // namespace velok::shell
