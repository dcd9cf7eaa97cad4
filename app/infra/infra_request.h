#pragma once

#include <QByteArray>
#include <QNetworkRequest>
#include <QString>
#include <qcoro/qcorotask.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>

#include "core/result.h"
#include "infra/http_client.h"
#include "infra/session_rules.h"
#include "infra/signed_in.h"

namespace velok::host {
class AppHost;
}

namespace velok::infra {

// What other subsystems use to talk to the infrastructure: the session, the service address,
// the credential headers by kind of request and the one token refresh after a 401.

// The configuration and the two token cookies, read afresh; none while nothing is configured.
QCoro::Task<std::optional<InfraSession>> infra_session(host::AppHost &app);

// The failure text of a request whose session the sign-on web service has just ended, and the
// one notice that asks the user to sign in again.
inline constexpr char k_session_ended[] = "Сеанс входа истёк — войдите снова";

// Asks the sign-on web service for new tokens with the session's refresh token; the tokens of
// its answer go into the cookie store before it returns. Renewed for a 2xx answer. Not renewed
// at once without a refresh token or while a sign-out runs; the answer's tokens are dropped
// when a sign-out started while the request was under way. A refusal (`refresh_refused`) ends
// the session as a sign-out would, unless the store holds other tokens by then.
QCoro::Task<RefreshOutcome> refresh_tokens(host::AppHost &app, InfraSession session);

// Sets the credential headers of the kind on a request (WebSocket handshakes included).
void apply_credentials(QNetworkRequest &request, const InfraSession &session, RequestKind kind);

// One request to the infrastructure.
struct InfraCall
{
    RequestKind kind = RequestKind::ServiceApi;
    QByteArray method = "GET";
    // The address for a session (the realm of the sign-on server, for instance, comes from the
    // token); none fails the call with `url_error`.
    std::function<std::optional<QString>(const InfraSession &)> url;
    QString url_error;
    QByteArray body;
    QByteArray content_type; // empty: none
    HeaderList extra_headers;
    std::optional<std::chrono::milliseconds> limit; // the client's 30 s otherwise
    bool follow_redirects = true;
};

// The address of a service of the session's host: `service_url(label, host, path)`.
std::function<std::optional<QString>(const InfraSession &)> service_address(
    QString label, QString path);

// Sends the call with the current session's credentials; when the answer is a 401 and the kind
// refreshes, refreshes the tokens once and, on success, sends it once more with the new ones.
// Fails with `k_not_configured`, `k_not_signed_in` (no access token) or `k_session_ended`; a
// request that got no answer comes back as a reply with `error` set.
QCoro::Task<core::Result<HttpReply>> send_infra_request(host::AppHost &app, InfraCall call);

// True exactly while a sign-out runs.
std::atomic<bool> &signing_out();

} // namespace velok::infra
