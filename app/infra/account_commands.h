#pragma once

namespace velok::infra {

// Binds the account window's commands: the window, its context, the two allow-listed request
// proxies, the platform look, the avatar, the PGP keys and their synchronisation.
void register_account_commands();

} // namespace velok::infra
