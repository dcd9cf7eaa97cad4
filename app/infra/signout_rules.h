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

// The sign-on server's realm: the access token's "iss" claim without trailing "/", when it is
// an https address on the infrastructure whose path begins with "/realms/"; in the self-test
// mode the base + "/__keycloak/realms/test". None otherwise.
std::optional<std::string> keycloak_realm_url(
    std::string_view access_token, const InfraConfig &config);

// The ten cookies of the platform look, which sign-out leaves alone.
bool is_look_cookie_name(const QByteArray &name);

// The cookies of the infrastructure's domain and its subdomains (and, in the self-test mode, of
// the test base's host, where the session's tokens are taken from), look cookies aside.
QList<QNetworkCookie> non_look_infra_cookies(
    const QList<QNetworkCookie> &all, const std::string &host);

// For the sign-out log, never with a value: "name@domain/path", " httponly", " session".
QString cookie_entry_text(const QNetworkCookie &cookie);
// "none", or the entries joined by ", ".
QString cookie_list_text(const QList<QNetworkCookie> &cookies);
// The names of a later list, each with "=same" (same value as before), "=new" or "=empty".
QStringList diff_cookie_lists(
    const QList<std::pair<QByteArray, QByteArray>> &snapshot, const QList<QNetworkCookie> &later);

// Whether the sign-on server's answer confirms the logout: 2xx, 302, or 400 whose body names
// "invalid_grant" (a token that is already invalid).
bool logout_confirmed(int status, const QByteArray &body);

// Evaluated in every infrastructure tab before its cookies go: stops loading, takes the page's
// cookie access and removes storage keys that hold tokens.
extern const char k_signout_page_script[];

} // namespace velok::infra
