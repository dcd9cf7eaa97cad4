#pragma once

#include <QByteArray>
#include <QList>
#include <QNetworkCookie>
#include <QString>

#include <optional>
#include <string>
#include <utility>

#include "infra/infra_config.h"

namespace velok::infra {

// The signed-in session at one moment: the configuration's texts and the two token cookies of
// the shared cookie store (each empty when the store has none). A value, read afresh for every
// operation and never kept.
struct InfraSession
{
    std::string host;
    std::string hash;
    std::string client_id;
    std::string client_secret;
    std::string access_token;
    std::string refresh_token;
};

// What a token refresh came to. `renewed`: there are new tokens to read (also when another
// refresh put them there meanwhile). `session_ended`: the sign-on web service refused the
// refresh token, so the session is over and its tokens are gone from the store.
struct RefreshOutcome
{
    bool renewed = false;
    bool session_ended = false;
    explicit operator bool() const { return renewed; }
};

// The self-test base address: ZARN_E2E_MIRELO_BASE while it and ZARN_E2E are both set (read on
// every call); none otherwise.
std::optional<std::string> selftest_base();
// The host of the self-test base, or none (also outside the self-test mode).
std::optional<std::string> selftest_host();

// The address of an infrastructure service: "https://" + label + "." + host + path, or in the
// self-test mode the base + "/__" + label + path. Nothing is escaped.
std::string service_url(std::string_view label, std::string_view host, std::string_view path);

// A header value as it may go out: printable ASCII, tab allowed, nothing else.
bool is_valid_header_value(const QByteArray &value);

// A cookie's domain without its leading dots.
std::string bare_cookie_domain(const QNetworkCookie &cookie);
// Whether a cookie belongs to the infrastructure: its domain is the host or one of its
// subdomains, or, in the self-test mode, the base's host. A cookie without a domain does not.
bool is_infra_cookie(const QNetworkCookie &cookie, const InfraConfig &config);

struct SessionTokens
{
    std::string access_token;
    std::string refresh_token;
};
// The first "access_token" and the first "refresh_token" of the infrastructure, in store order.
SessionTokens session_tokens(const QList<QNetworkCookie> &cookies, const InfraConfig &config);

// The cookies of a token refresh's answer that may go into the store: of every "set-cookie"
// value that is printable ASCII and parses, only "access_token" and "refresh_token", only for
// the host that answered (`answer_host`) or a parent domain of it within the infrastructure; a
// cookie without Domain is the answering host's own (left without domain), one without Path
// gets "/". Anything a refresh answer says about other cookies or other sites is dropped.
QList<QNetworkCookie> store_set_cookies(const QList<QByteArray> &set_cookie_values,
    const std::string &answer_host, const InfraConfig &config);

// The kinds of request the program sends to the infrastructure; each has a fixed set of
// credential headers and says whether it refreshes the tokens once after a 401.
enum class RequestKind {
    TokenRefresh,
    AccountApi,
    KeycloakApi,
    AvatarUpload, // also the withdrawal
    AvatarRemoval,
    AvatarFetch,
    PgpFetch,
    RealmLogout,
    SsoSignOut,
    NotificationList,
    NotificationRead,
    ServiceApi,
    MailApi,
    GatewayCall,
    NotificationSocket,
    MessengerSocket,
};

using HeaderList = QList<std::pair<QByteArray, QByteArray>>;

// The credential headers of a request of that kind, in the order they are sent: "Cookie",
// "Authorization", "Mirelo-Hash", "Accept" as the kind takes them. Kinds that keep the client's
// "Accept: */*" (or, for the sockets, send none) add no "Accept".
HeaderList credential_headers(const InfraSession &session, RequestKind kind);
bool refreshes_on_401(RequestKind kind);

// Whether the sign-on web service's answer to a token refresh refuses the refresh token (the
// session is over) rather than failing for a while: 400, 401 and 403.
bool refresh_refused(int status);

// The token refresh's form: grant_type, refresh_token, client_id, client_secret.
QByteArray refresh_form(const InfraSession &session);

} // namespace velok::infra
