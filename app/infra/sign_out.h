#pragma once

#include <QString>
#include <qcoro/qcorotask.h>

#include <functional>
#include <string>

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

// How the end of a session whose refresh token the sign-on web service refused came out.
enum class RefusedSession {
    Ended, // its tokens are gone, the user was told to sign in again
    AlreadyOver, // a sign-out, or the end of the same refusal, got there first
    Replaced, // the store holds other tokens by now (another refresh, a new sign-in): kept
};

// Ends the session of the refused `refresh_token` as a sign-out the server did not confirm:
// no server is asked, the infrastructure's cookies are deleted and the pages in tabs reloaded,
// the profile and the notification count say signed out, and one toast asks the user to sign
// in again. `refusal` (status and reason) goes into "sign-out.log".
QCoro::Task<RefusedSession> end_refused_session(
    host::AppHost &app, std::string refresh_token, QString refusal);

// What sign-out resets of the agent's gateway client (installed by the program's set-up).
void set_gateway_reset(std::function<QCoro::Task<void>()> reset);

} // namespace velok::infra
