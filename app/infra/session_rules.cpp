/*
 * Decides which credentials go with a request to the infrastructure and which cookies make up its
 * session. One table, looked up by `RequestKind`, feeds both the headers built from an
 * `InfraSession` and the answer whether a 401 leads to a refresh. Cookies read from the store and
 * cookies taken from a refresh answer pass the same domain test, which the self-test environment
 * widens by exactly one host. No state is kept between calls; the environment is read again each
 * time.
 */
#include "infra/session_rules.h"

#include <cstdlib>

#include "core/url.h"
#include "core/utf8.h"

namespace velok::infra {

namespace {

// Set, to any value (the empty one included), and valid Unicode.
std::optional<std::string> env_value(const char *name)
{
    const char *raw = std::getenv(name);
    if (!raw)
        return std::nullopt;
    // Copied at once: the pointer belongs to the environment, and a later change there may
    // invalidate it.
    std::string bytes(raw);
    if (!core::is_utf8(bytes))
        return std::nullopt;
    return bytes;
}

// One row of the table in `credentials_of`; the rows fill the members by position, so their order
// here must not change alone.
struct Credentials
{
    bool bearer;
    enum { None, Access, Both } cookie;
    bool hash;
    const char *accept; // null: the client's default, or none for the sockets
    bool refresh;
};

Credentials credentials_of(RequestKind kind)
{
    using C = Credentials;
    // There is no default branch, so a compiler that warns about unhandled enumerators can point
    // at a new kind without a row.
    switch (kind) {
    case RequestKind::TokenRefresh:
        // Read as: no bearer, both cookies, hash, JSON, no refresh. The last value keeps a 401 on
        // the refresh itself from starting another refresh.
        return { false, C::Both, true, "application/json", false };
    case RequestKind::AccountApi:
        return { true, C::Access, true, "application/json", true };
    case RequestKind::KeycloakApi:
        return { true, C::None, true, "application/json", true };
    case RequestKind::AvatarUpload:
        return { false, C::Access, true, nullptr, false };
    case RequestKind::AvatarRemoval:
        return { true, C::Access, true, nullptr, false };
    case RequestKind::AvatarFetch:
        return { true, C::Access, true, "application/json, text/plain, */*", true };
    case RequestKind::PgpFetch:
        return { true, C::None, false, nullptr, false };
    case RequestKind::RealmLogout:
        return { false, C::None, true, nullptr, false };
    case RequestKind::SsoSignOut:
        return { true, C::Both, true, nullptr, false };
    case RequestKind::NotificationList:
        return { false, C::Access, true, "application/json", true };
    case RequestKind::NotificationRead:
        return { false, C::Access, true, nullptr, false };
    case RequestKind::ServiceApi:
        return { true, C::Access, true, "application/json", true };
    case RequestKind::MailApi:
        return { true, C::Access, true, "application/json; jmapVersion=rfc-8621", true };
    case RequestKind::GatewayCall:
        return { true, C::Access, true, "application/json, text/event-stream", true };
    case RequestKind::NotificationSocket:
        return { false, C::Both, true, nullptr, false };
    case RequestKind::MessengerSocket:
        return { true, C::Access, true, nullptr, false };
    }
    // Reached only by a value outside the enumeration, which then sends no credentials at all.
    return { false, C::None, false, nullptr, false };
}

QByteArray bytes(const std::string &text)
{
    return QByteArray::fromStdString(text);
}

} // namespace

bool is_valid_header_value(const QByteArray &value)
{
    for (char c : value) {
        // Unsigned, so that bytes from 0x80 up compare as 128 to 255 whatever the sign of `char`.
        // CR and LF fall below 0x20 and are refused, so a value cannot break out into a second
        // header line; DEL (0x7F) is refused too, and an empty value passes.
        const auto b = static_cast<unsigned char>(c);
        if (b != '\t' && (b < 0x20 || b > 0x7E))
            return false;
    }
    return true;
}

std::optional<std::string> selftest_base()
{
    auto base = env_value("ZARN_E2E_MIRELO_BASE");
    // An empty ZARN_E2E counts as set, since `env_value` tells empty from missing.
    if (!base || !env_value("ZARN_E2E"))
        return std::nullopt;
    return base;
}

std::optional<std::string> selftest_host()
{
    const auto base = selftest_base();
    if (!base)
        return std::nullopt;
    auto url = core::Url::parse(*base);
    if (!url || url->hostname().empty())
        return std::nullopt;
    return url->hostname();
}

std::string service_url(std::string_view label, std::string_view host, std::string_view path)
{
    // In self-test mode `host` is ignored: label "keycloak" and path "/realms/master" give the
    // base followed by "/__keycloak/realms/master". The base should therefore not end in a slash,
    // and the path should bring its own.
    if (auto base = selftest_base())
        return *base + "/__" + std::string(label) + std::string(path);
    return "https://" + std::string(label) + "." + std::string(host) + std::string(path);
}

std::string bare_cookie_domain(const QNetworkCookie &cookie)
{
    std::string domain = cookie.domain().toStdString();
    // "..a.example" becomes "a.example"; a domain that is empty or made of dots alone becomes
    // empty, which callers treat as no match.
    const size_t first = domain.find_first_not_of('.');
    return first == std::string::npos ? std::string() : domain.substr(first);
}

bool is_infra_cookie(const QNetworkCookie &cookie, const InfraConfig &config)
{
    const std::string domain = bare_cookie_domain(cookie);
    if (domain.empty())
        return false;
    if (is_infra_host(config, domain))
        return true;
    const auto test_host = selftest_host();
    // The self-test host must match exactly; its subdomains do not count.
    return test_host && domain == *test_host;
}

SessionTokens session_tokens(const QList<QNetworkCookie> &cookies, const InfraConfig &config)
{
    SessionTokens tokens;
    // Takes the first cookie that fits both name and domain, even if its value is empty; later
    // duplicates are not looked at. No match gives an empty string.
    auto first = [&](const char *name) {
        for (const QNetworkCookie &c : cookies)
            if (c.name() == name && is_infra_cookie(c, config))
                return c.value().toStdString();
        return std::string();
    };
    tokens.access_token = first("access_token");
    tokens.refresh_token = first("refresh_token");
    return tokens;
}

QList<QNetworkCookie> store_set_cookies(const QList<QByteArray> &set_cookie_values,
    const std::string &answer_host, const InfraConfig &config)
{
    QList<QNetworkCookie> out;
    const auto test_host = selftest_host();
    auto within_infra = [&](const std::string &domain) {
        return is_infra_host(config, domain) || (test_host && domain == *test_host);
    };
    for (const QByteArray &value : set_cookie_values) {
        // Checked before parsing, so one bad byte drops the whole value and not just the cookie it
        // stands in.
        if (!is_valid_header_value(value))
            continue;
        for (QNetworkCookie cookie : QNetworkCookie::parseCookies(value)) {
            if (cookie.name() != "access_token" && cookie.name() != "refresh_token")
                continue;
            if (!cookie.domain().isEmpty()) {
                // Lower-cased because the comparisons below are exact; `answer_host` is compared
                // as given and must already be in lower case.
                const std::string domain
                    = QString::fromStdString(bare_cookie_domain(cookie)).toLower().toStdString();
                // The dot in front of the domain makes the match end at a label: the answering
                // host "id.a.example" may set "a.example", but "xa.example" may not.
                const bool matches = answer_host == domain
                    || (answer_host.size() > domain.size() && answer_host.ends_with("." + domain));
                // Matching the answering host is not enough: a parent domain above the
                // infrastructure would also match, and `within_infra` turns it away.
                if (domain.empty() || !matches || !within_infra(domain))
                    continue;
                // The leading dot marks the cookie as valid for subdomains too;
                // `bare_cookie_domain` takes it off again when the cookie is read back.
                cookie.setDomain(QString::fromStdString("." + domain));
            } else if (!within_infra(answer_host)) {
                continue;
            }
            // Without this the cookie could be limited to the path of the refresh address and be
            // missing from other requests.
            if (cookie.path().isEmpty())
                cookie.setPath(QStringLiteral("/"));
            out.append(cookie);
        }
    }
    return out;
}

HeaderList credential_headers(const InfraSession &session, RequestKind kind)
{
    const Credentials c = credentials_of(kind);
    HeaderList headers;
    // A missing token does not drop its header: with an empty access token the value is just
    // "access_token=".
    if (c.cookie == Credentials::Access)
        headers.append(std::pair<QByteArray, QByteArray>(
            "Cookie", "access_token=" + bytes(session.access_token)));
    else if (c.cookie == Credentials::Both)
        headers.append(std::pair<QByteArray, QByteArray>("Cookie",
            "access_token=" + bytes(session.access_token)
                + "; refresh_token=" + bytes(session.refresh_token)));
    if (c.bearer)
        headers.append(std::pair<QByteArray, QByteArray>(
            "Authorization", "Bearer " + bytes(session.access_token)));
    if (c.hash)
        headers.append(std::pair<QByteArray, QByteArray>("Mirelo-Hash", bytes(session.hash)));
    if (c.accept)
        headers.append(std::pair<QByteArray, QByteArray>("Accept", c.accept));
    return headers;
}

bool refreshes_on_401(RequestKind kind)
{
    return credentials_of(kind).refresh;
}

bool refresh_refused(int status)
{
    // Any other status, such as 429 or 500, leaves the session standing.
    return status == 400 || status == 401 || status == 403;
}

QByteArray refresh_form(const InfraSession &session)
{
    auto field = [](const char *name, const std::string &value) {
        // Encoding keeps a "&" or "=" inside a token or secret from splitting the field: "a&b"
        // goes out as "a%26b".
        return QByteArray(name) + '=' + bytes(core::form_urlencode(value));
    };
    return field("grant_type", "refresh_token") + '&'
        + field("refresh_token", session.refresh_token) + '&'
        + field("client_id", session.client_id) + '&'
        + field("client_secret", session.client_secret);
}

} // namespace velok::infra
