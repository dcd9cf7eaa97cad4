/*
 * Works out what a sign-out needs to know: the realm address to call, the cookies that must go,
 * how they read in the log and whether the server's answer counts. Nothing here sends a request or
 * deletes a cookie; the functions only return addresses, lists, texts and verdicts.
 */
#include "infra/signout_rules.h"

#include <array>

#include "core/url.h"
#include "infra/profile_rules.h"
#include "infra/session_rules.h"
#include "kernel/helpers.h"

namespace velok::infra {

// Each step has its own try, so one that throws does not stop the next. The replaced `cookie`
// property reads as empty and ignores writes, which keeps page scripts from setting cookies again
// through it.
const char k_signout_page_script[]
    = "try{window.stop()}catch(e){};try{Object.defineProperty(document,'cookie',{configurable:"
      "true,get:function(){return ''},set:function(){}})}catch(e){};try{for(var s of "
      "[localStorage,sessionStorage]){for(var k of Object.keys(s)){if(/token/i.test(k))s."
      "removeItem(k)}}}catch(e){}";

std::optional<std::string> keycloak_realm_url(
    std::string_view access_token, const InfraConfig &config)
{
    // Answered before the token is looked at, so the self-test works with a token that holds no
    // claims.
    if (auto base = selftest_base())
        return *base + "/__keycloak/realms/test";
    const auto claims = decode_jwt_claims(access_token);
    if (!claims)
        return std::nullopt;
    auto iss = claims->find("iss");
    if (iss == claims->end() || !iss->is_string())
        return std::nullopt;
    std::string issuer = iss->get<std::string>();
    while (!issuer.empty() && issuer.back() == '/')
        issuer.pop_back();
    auto url = core::Url::parse(issuer);
    if (!url || url->scheme != "https" || !is_infra_host(config, url->hostname()))
        return std::nullopt;
    const std::string path = url->pathname();
    // "/realms/" is 8 characters long. The trailing slashes are gone by now, so an issuer ending
    // in a bare "/realms/" has the path "/realms" (7) and gives none.
    if (path.size() < 8 || path.rfind("/realms/", 0) != 0)
        return std::nullopt;
    return issuer;
}

bool is_look_cookie_name(const QByteArray &name)
{
    static constexpr std::array<const char *, 10> names { "language", "contrast", "direction",
        "nav_color", "font_size", "nav_layout", "font_family", "color_scheme", "primary_color",
        "compact_layout" };
    for (const char *n : names)
        if (name == n)
            return true;
    return false;
}

QList<QNetworkCookie> non_look_infra_cookies(
    const QList<QNetworkCookie> &all, const std::string &host)
{
    QList<QNetworkCookie> out;
    // Without a host there is nothing to match cookies against, so none are picked.
    if (host.empty())
        return out;
    InfraConfig config;
    config.host = host;
    for (const QNetworkCookie &c : all)
        if (is_infra_cookie(c, config) && !is_look_cookie_name(c.name()))
            out.append(c);
    return out;
}

QString cookie_entry_text(const QNetworkCookie &cookie)
{
    QString text = kernel::cookie_name(cookie);
    if (cookie.isHttpOnly())
        text += QStringLiteral(" httponly");
    if (cookie.isSessionCookie())
        text += QStringLiteral(" session");
    return text;
}

QString cookie_list_text(const QList<QNetworkCookie> &cookies)
{
    if (cookies.isEmpty())
        return QStringLiteral("none");
    QStringList parts;
    for (const QNetworkCookie &c : cookies)
        parts.append(cookie_entry_text(c));
    return parts.join(QStringLiteral(", "));
}

QStringList diff_cookie_lists(
    const QList<std::pair<QByteArray, QByteArray>> &snapshot, const QList<QNetworkCookie> &later)
{
    QStringList out;
    for (const QNetworkCookie &c : later) {
        // Equality is tested first, so a cookie that was empty before and still is reads "=same".
        // With a=1 before and a=1, b=2 later, the result is "a=same", "b=new"; a cookie missing
        // from the later list gets no entry.
        const bool same = snapshot.contains(std::pair { c.name(), c.value() });
        const char *mark = same ? "=same" : !c.value().isEmpty() ? "=new" : "=empty";
        out.append(QString::fromUtf8(c.name()) + QLatin1String(mark));
    }
    return out;
}

bool logout_confirmed(int status, const QByteArray &body)
{
    return (status >= 200 && status <= 299) || status == 302
        || (status == 400 && body.contains("invalid_grant"));
}

} // namespace velok::infra
