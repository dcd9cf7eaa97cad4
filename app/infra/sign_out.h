#pragma once

#include <qcoro/qcorotask.h>

#include <functional>

namespace velok::host {
class AppHost;
}

namespace velok::infra {

// Ends the session: revokes the refresh token at the sign-on server, tells the SSO web service,
// deletes the infrastructure's cookies (the look cookies aside) and checks twice that they stay
// gone, blanks and reloads the infrastructure pages in tabs, forgets the gateway connection,
// writes "sign-out.log" and tells the user in one toast. A second sign-out while one runs
// returns at once.
QCoro::Task<void> sign_out(host::AppHost &app);

// The sign-out of the command and the menu: `sign_out`, then the profile announced again (also
// when another sign-out was running).
QCoro::Task<void> sign_out_and_announce(host::AppHost &app);

// What sign-out resets of the agent's gateway client (installed by the program's set-up).
void set_gateway_reset(std::function<QCoro::Task<void>()> reset);

} // namespace velok::infra
