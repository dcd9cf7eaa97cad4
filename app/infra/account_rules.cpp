/*
 * Pure functions behind the account window, all working on their arguments alone. One group
 * decides which requests may be sent and shapes their answers; another encodes, decodes, selects
 * and merges the platform look held in cookies and JSON, and builds the page scripts that write it
 * into a site's local storage; the last converts avatars between Base64, raw bytes and a multipart
 * form. Decoding is strict for a picture coming from the page and lenient for one coming from the
 * service.
 */
#include "infra/account_rules.h"

#include <QRegularExpression>

#include <array>
#include <cctype>

#include "core/json_text.h"
#include "core/url.h"
#include "infra/signout_rules.h"

namespace velok::infra {

namespace {

struct ApiRow
{
    std::string_view service;
    std::string_view method;
    std::string_view path;
};

// Paths are compared whole, so the trailing slash counts: "/user/" is allowed, "/user" and
// "/user/?x=1" are not.
constexpr std::array<ApiRow, 5> k_api_rows { {
    { "notification", "GET", "/users/me/settings" },
    { "notification", "PUT", "/users/me/settings" },
    { "ssopwa", "GET", "/user/" },
    { "ssopwa", "POST", "/api/pgp-keys/" },
    { "ssopwa", "PATCH", "/update-settings/" },
} };

struct RealmRow
{
    std::string_view method;
    std::string_view path;
};

// Position matters: keycloak_request_allowed treats the last row as a prefix and the others as
// exact paths. A new exact row must go before the last one.
constexpr std::array<RealmRow, 6> k_realm_rows { {
    { "GET", "/account" }, { "POST", "/account" }, { "GET", "/account/sessions/devices" },
    { "GET", "/account/sessions" }, { "DELETE", "/account/sessions" },
    { "DELETE", "/account/sessions/" }, // followed by a session id
} };

bool is_session_id_char(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
}

bool is_base64_char(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+'
        || c == '/';
}

// Looks at the leading signature only, so a picture cut short later on still passes. WEBP needs
// twelve bytes because its tag stands at offset 8, after "RIFF" and a four-byte length.
bool starts_like_an_image(const QByteArray &b)
{
    return b.startsWith("\x89PNG\r\n\x1a\n") || b.startsWith("\xff\xd8\xff") || b.startsWith("GIF8")
        || (b.size() >= 12 && b.startsWith("RIFF") && b.mid(8, 4) == "WEBP") || b.startsWith("BM")
        || b.startsWith("II*\0") || b.startsWith("MM\0*");
}

// "data:image/png;base64,AAAA" gives "AAAA"; text without a comma is returned whole. The result is
// a view into the argument, which must outlive it.
std::string_view after_first_comma(std::string_view text)
{
    const auto comma = text.find(',');
    return comma == std::string_view::npos ? text : text.substr(comma + 1);
}

} // namespace

std::string upper_method(std::string_view method)
{
    return QString::fromUtf8(method.data(), qsizetype(method.size())).toUpper().toStdString();
}

bool account_request_allowed(
    std::string_view service, std::string_view method, std::string_view path)
{
    for (const ApiRow &row : k_api_rows)
        if (row.service == service && row.method == method && row.path == path)
            return true;
    return false;
}

bool keycloak_request_allowed(std::string_view method, std::string_view path)
{
    for (std::size_t i = 0; i < k_realm_rows.size(); ++i) {
        const RealmRow &row = k_realm_rows[i];
        if (row.method != method)
            continue;
        // For DELETE "/account/sessions/ab-12" the exact row fails, then the prefix row leaves
        // "ab-12", whose characters are all permitted.
        const bool prefix_row = i + 1 == k_realm_rows.size();
        if (!prefix_row) {
            if (path == row.path)
                return true;
            continue;
        }
        // The path must be longer than the prefix, so an empty session id is refused. A further
        // slash, dot or "?" fails the character test, which keeps the call from reaching another
        // path.
        if (path.size() <= row.path.size() || path.substr(0, row.path.size()) != row.path)
            continue;
        bool ok = true;
        for (char c : path.substr(row.path.size()))
            ok = ok && is_session_id_char(c);
        if (ok)
            return true;
    }
    return false;
}

json account_answer_data(const QByteArray &body, bool blank_is_null)
{
    // Going through QString replaces invalid UTF-8, so text returned as a JSON string can be
    // dumped later without throwing.
    const QString text = QString::fromUtf8(body);
    if (blank_is_null && text.trimmed().isEmpty())
        return nullptr;
    const std::string bytes = text.toStdString();
    if (auto parsed = core::parse_json_text(bytes))
        return *parsed;
    return bytes;
}

std::string encode_look_value(const json &value)
{
    // A string is encoded without JSON quotes; any other value is encoded as its JSON text, so
    // true becomes "true".
    const std::string text = value.is_string() ? value.get<std::string>() : value.dump();
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    // The bytes must be unsigned, since c >> 4 indexes the digit table and a negative char would
    // fall outside it. The text "a b/é" becomes "a%20b%2F%C3%A9".
    for (unsigned char c : text) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '*'
            || c == '-' || c == '.' || c == '_') {
            out.push_back(char(c));
        } else {
            out.push_back('%');
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 15]);
        }
    }
    return out;
}

QString decode_look_value(const QByteArray &text)
{
    // Form decoding of one value: a literal "&" would start the next field.
    QByteArray value = text.left(text.indexOf('&') < 0 ? text.size() : text.indexOf('&'));
    // Cutting at "&" and turning "+" into a space must come before percent decoding, or an encoded
    // "%26" or "%2B" would be mistaken for syntax. "a+b%2Bc&x" gives "a b+c".
    value.replace('+', ' ');
    return QString::fromStdString(core::percent_decode(value.toStdString()));
}

bool cookie_domain_matches(const QNetworkCookie &cookie, std::string_view host)
{
    std::string domain = cookie.domain().toStdString();
    std::size_t dots = 0;
    while (dots < domain.size() && domain[dots] == '.')
        ++dots;
    domain.erase(0, dots);
    if (domain.empty() || host.empty())
        return false;
    if (domain == host)
        return true;
    // The character before the suffix must be a dot. For host "example.org", "app.example.org"
    // matches, while "myexample.org" ends the same way but has "y" there. A parent domain of the
    // host does not match, and case counts.
    return domain.size() > host.size() + 1 && domain.ends_with(host)
        && domain[domain.size() - host.size() - 1] == '.';
}

QList<QNetworkCookie> infra_cookies_named(
    const QList<QNetworkCookie> &all, const QList<QByteArray> &names, std::string_view host)
{
    QList<QNetworkCookie> out;
    for (const QNetworkCookie &c : all)
        if (names.contains(c.name()) && cookie_domain_matches(c, host))
            out.push_back(c);
    return out;
}

QList<QNetworkCookie> infra_look_cookies(const QList<QNetworkCookie> &all, std::string_view host)
{
    QList<QNetworkCookie> out;
    for (const QNetworkCookie &c : all)
        if (is_look_cookie_name(c.name()) && cookie_domain_matches(c, host))
            out.push_back(c);
    return out;
}

QString describe_cookie(const QNetworkCookie &cookie)
{
    QString domain = cookie.domain();
    if (domain.startsWith(u'.'))
        domain.remove(0, 1);
    if (cookie.domain().isEmpty())
        domain = QStringLiteral("?");
    return QString::fromUtf8(cookie.name()) + u'=' + QString::fromUtf8(cookie.value()) + u'@'
        + domain + cookie.path();
}

QString describe_cookies(const QList<QNetworkCookie> &cookies)
{
    if (cookies.isEmpty())
        return QStringLiteral("none");
    QStringList parts;
    for (const QNetworkCookie &c : cookies)
        parts << describe_cookie(c);
    return parts.join(QStringLiteral(", "));
}

json look_cookie_values(const QList<QNetworkCookie> &all, std::string_view host)
{
    json out = json::object();
    for (const QNetworkCookie &c : infra_look_cookies(all, host))
        out[c.name().toStdString()] = decode_look_value(c.value()).toStdString();
    return out;
}

json merge_platform_look(const json &stored, const json &patch, const std::string &stamp)
{
    // A stored value that is no object, such as null before the first save, counts as an empty
    // look.
    json look = stored.is_object() ? stored : json::object();
    if (!patch.is_object())
        return look;
    for (auto it = patch.begin(); it != patch.end(); ++it) {
        auto old = look.find(it.key());
        // Merging {"theme":{"b":3}} into {"theme":{"a":1,"b":2}} gives {"theme":{"a":1,"b":3}}.
        // Objects nested deeper inside a member are replaced, not merged.
        if (old != look.end() && old->is_object() && it.value().is_object()) {
            for (auto m = it.value().begin(); m != it.value().end(); ++m)
                (*old)[m.key()] = m.value();
        } else {
            look[it.key()] = it.value();
        }
    }
    // Written after the merge, so a "stamp" member in the patch cannot override the new one.
    look["stamp"] = stamp;
    return look;
}

// Does nothing when the page has recorded this stamp or a numerically newer one. "persist:root"
// holds JSON strings inside JSON, hence the double parse. With reload true, a page that already
// has these values only records the stamp; otherwise they are written and the page reloads, but
// only once the stamp reads back, so storage that keeps nothing cannot cause an endless reload.
// With reload false, a page without "persist:root" is left alone and no stamp is recorded, so a
// later run with reload true can still settle it.
const char k_look_script[] = R"JS(function (L, reload) {
  try {
    var ls = window.localStorage;
    var S = L && L.stamp ? String(L.stamp) : '';
    var seen = ls.getItem('__velok_look2');
    if (!S || seen === S) return;
    if (seen && Number(seen) > Number(S)) return;
    var parse = function (t) {
      try { var v = JSON.parse(t); return v !== null && typeof v === 'object' ? v : {}; }
      catch (e) { return {}; }
    };
    var theme = L.theme || {};
    var rootRaw = ls.getItem('persist:root');
    var cur = parse(parse(rootRaw).themeSettings);
    var kept = Object.keys(theme).every(function (k) {
      return JSON.stringify(cur[k]) === JSON.stringify(theme[k]);
    }) && (!L.language || ls.getItem('i18nextLng') === L.language);
    if (reload && rootRaw && kept) { ls.setItem('__velok_look2', S); return; }
    if (!reload && !rootRaw) return;
    var root = parse(rootRaw);
    root.themeSettings = JSON.stringify(Object.assign(parse(root.themeSettings), theme));
    if (!root._persist) root._persist = JSON.stringify({ version: -1, rehydrated: true });
    ls.setItem('persist:root', JSON.stringify(root));
    var app = ls.getItem('app-settings');
    if (app) ls.setItem('app-settings', JSON.stringify(Object.assign(parse(app), theme)));
    if (theme.colorScheme) {
      ls.setItem('mui-mode', theme.colorScheme);
      ls.setItem('mui-color-scheme-' + theme.colorScheme, theme.colorScheme);
    }
    if (L.language) ls.setItem('i18nextLng', L.language);
    if (!reload) return;
    ls.setItem('__velok_look2', S);
    if (ls.getItem('__velok_look2') === S) location.reload();
  } catch (e) {}
})JS";

std::string look_apply_script(const json &look)
{
    return std::string("(") + k_look_script + ")(" + look.dump() + ", true)";
}

std::string look_init_script_text(const json &look, const std::string &host)
{
    // The host is inserted as a quoted JSON string. The page's host name is lower-cased in the
    // script but H is not, so a capital letter in the argument would stop every match.
    return "(function () { var h = location.hostname.toLowerCase(), H = " + json(host).dump()
        + "; if (h !== H && !h.endsWith('.' + H)) return; (" + k_look_script + ")(" + look.dump()
        + ", false); })();";
}

std::string json_literal(std::string_view text)
{
    return json(std::string(text)).dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string step_text(std::string_view label, std::optional<long long> elapsed_ms)
{
    return std::string(label)
        + (elapsed_ms ? " " + std::to_string(*elapsed_ms) + " ms" : std::string(" TIMEOUT"));
}

core::Result<QByteArray> decode_avatar_data(std::string_view text)
{
    std::string_view b64 = after_first_comma(text);
    // isspace is undefined for negative values, hence the cast to unsigned char.
    while (!b64.empty() && std::isspace((unsigned char)b64.front()))
        b64.remove_prefix(1);
    while (!b64.empty() && std::isspace((unsigned char)b64.back()))
        b64.remove_suffix(1);
    std::size_t pad = 0;
    for (std::size_t i = 0; i < b64.size(); ++i) {
        const char c = b64[i];
        if (c == '=') {
            ++pad;
            continue;
        }
        // Once a "=" has been seen only more of them may follow. "QQ=A" fails with symbol 65 at
        // offset 3, counted in the trimmed Base64 and not in the whole data URL. White space
        // inside the data fails here as well.
        if (!is_base64_char(c) || pad > 0)
            return core::fail("Invalid Base64 symbol " + std::to_string(int((unsigned char)c))
                + " at offset " + std::to_string(i));
    }
    if (b64.size() % 4 != 0)
        return core::fail("Invalid Base64 length");
    // "A===" has a valid length of four but three padding signs, so it gets past the length test
    // and is caught here.
    if (pad > 2)
        return core::fail("Invalid Base64 padding");
    const auto decoded = QByteArray::fromBase64Encoding(
        QByteArray(b64.data(), qsizetype(b64.size())), QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded)
        return core::fail("Invalid Base64 padding");
    return *decoded;
}

std::optional<QByteArray> decode_avatar_reply(const QByteArray &body)
{
    // With exceptions switched off, a body that is not JSON gives a discarded value, which is
    // neither object nor string and so falls through to the raw text.
    const json parsed = json::parse(body.toStdString(), nullptr, false);
    std::string text;
    if (parsed.is_object()) {
        auto it = parsed.find("image_base64");
        if (it == parsed.end() || !it->is_string())
            return std::nullopt;
        text = it->get<std::string>();
    } else if (parsed.is_string()) {
        text = parsed.get<std::string>();
    } else {
        text = body.toStdString();
    }
    std::string b64;
    for (char c : after_first_comma(text))
        if (!std::isspace((unsigned char)c))
            b64.push_back(c);
    // Padding is dropped because Qt decodes Base64 without it, so answers with and without "=" are
    // treated alike.
    while (!b64.empty() && b64.back() == '=')
        b64.pop_back();
    for (char c : b64)
        if (!is_base64_char(c))
            return std::nullopt;
    // One character left over carries six bits, too few for a byte, so such a length cannot be a
    // complete encoding. Remainders of 2 and 3 are ordinary unpadded endings.
    if (b64.size() % 4 == 1)
        return std::nullopt;
    const auto decoded = QByteArray::fromBase64Encoding(
        QByteArray::fromStdString(b64), QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded || !starts_like_an_image(*decoded))
        return std::nullopt;
    return *decoded;
}

// The empty line ends the part's headers and the raw bytes follow. The line break before the
// closing boundary belongs to the delimiter, not to the picture. The boundary must not occur in
// the picture, and the request's content type has to name the same one.
QByteArray avatar_form(const QByteArray &png, const QByteArray &boundary)
{
    QByteArray body;
    body += "--" + boundary + "\r\n";
    body += "Content-Disposition: form-data; name=\"image\"; filename=\"avatar.png\"\r\n";
    body += "Content-Type: image/png\r\n\r\n";
    body += png;
    body += "\r\n--" + boundary + "--\r\n";
    return body;
}

} // namespace velok::infra
