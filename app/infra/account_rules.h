#pragma once

#include <QByteArray>
#include <QList>
#include <QNetworkCookie>
#include <QString>

#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"
#include "core/result.h"

namespace velok::infra {

// The rules of the account window's requests, the platform look and the account's pictures, with
// no engine and no network.

// The upper-cased method as the allow-lists compare it (full Unicode upper-casing).
std::string upper_method(std::string_view method);
// The five calls `account_api` may make, compared byte for byte.
bool account_request_allowed(
    std::string_view service, std::string_view method, std::string_view path);
// The six calls on the sign-on server's account interface; the last row takes a session id
// (ASCII letters, digits and "-") after "/account/sessions/".
bool keycloak_request_allowed(std::string_view method, std::string_view path);

// An answer's body as the account page gets it: parsed JSON, else the text itself. With
// `blank_is_null` a body of white space only gives null.
json account_answer_data(const QByteArray &body, bool blank_is_null);

// The platform look's cookie values: the encoder keeps letters, digits and "*-._", writes a space
// as "%20" and every other byte as "%XX"; the decoder reads form encoding ("+" is a space, a
// literal "&" ends the value).
std::string encode_look_value(const json &value);
QString decode_look_value(const QByteArray &text);
// The cookie's domain without leading dots equals the host or ends with "." + host.
bool cookie_domain_matches(const QNetworkCookie &cookie, std::string_view host);
QList<QNetworkCookie> infra_cookies_named(
    const QList<QNetworkCookie> &all, const QList<QByteArray> &names, std::string_view host);
QList<QNetworkCookie> infra_look_cookies(const QList<QNetworkCookie> &all, std::string_view host);
// "name=value@domainpath" (one leading dot of the domain dropped, "?" without a domain).
QString describe_cookie(const QNetworkCookie &cookie);
// The descriptions joined by ", ", or "none".
QString describe_cookies(const QList<QNetworkCookie> &cookies);
// The JSON object of the look cookies found for the host, later ones winning.
json look_cookie_values(const QList<QNetworkCookie> &all, std::string_view host);

// The stored look with a patch merged in: a member that is an object on both sides gets the
// patch's members (one level), any other member is replaced; then the new stamp. A patch that is
// no object leaves the look (and its stamp) as it was.
json merge_platform_look(const json &stored, const json &patch, const std::string &stamp);
// The page script that writes a look into a page's own storage: a function of (L, reload).
extern const char k_look_script[];
// "(look_script)(L, true)".
std::string look_apply_script(const json &look);
// The init script of a new tab: runs the look script with reload false on the host (given
// lower-cased) and its subdomains only.
std::string look_init_script_text(const json &look, const std::string &host);

// A text as a JSON string literal.
std::string json_literal(std::string_view text);
// "label N ms", or "label TIMEOUT".
std::string step_text(std::string_view label, std::optional<long long> elapsed_ms);

// The picture of a data URL (or bare Base64) from the account page: padded standard Base64
// after the first comma, trimmed; the failure names the fault.
core::Result<QByteArray> decode_avatar_data(std::string_view text);
// The picture in the avatar service's answer ("image_base64" of an object, a JSON string, or the
// whole body), white space and trailing "=" ignored; only bytes that begin like an image.
std::optional<QByteArray> decode_avatar_reply(const QByteArray &body);
inline constexpr qsizetype k_max_avatar_bytes = 10 * 1024 * 1024;

// A multipart form (RFC 7578) with one file part; the boundary is the caller's.
QByteArray avatar_form(const QByteArray &png, const QByteArray &boundary);

} // namespace velok::infra
