/*
 * Checks the rules that tie a signed-in session to its requests: how service addresses are built,
 * which cookies supply the tokens, which Set-Cookie headers are kept, and which credentials each
 * kind of request carries. Two process-wide environment variables switch on a self-test base,
 * which changes both the addresses and the hosts counted as infrastructure. Tests that need them
 * hold a SelfTestEnv, so the others see the plain behaviour. The last test covers the check that a
 * session exists and has an access token.
 */
#include <QNetworkCookie>

#include <cstdlib>
#include <gtest/gtest.h>

#include "infra/session_rules.h"
#include "infra/signed_in.h"
#include "infra/test_tokens.h"

using namespace velok;
using namespace velok::infra;

namespace {

InfraConfig corp()
{
    return InfraConfig { "corp.example", "H#1", "cid", "sec ret", "" };
}

// Sets or clears the two self-test variables for one test.
struct SelfTestEnv
{
    SelfTestEnv(const char *e2e, const char *base)
    {
        set("ZARN_E2E", e2e);
        set("ZARN_E2E_MIRELO_BASE", base);
    }
    // Removes both variables instead of restoring earlier values. As a destructor it also runs
    // when a failed ASSERT leaves the test early.
    ~SelfTestEnv()
    {
        unsetenv("ZARN_E2E");
        unsetenv("ZARN_E2E_MIRELO_BASE");
    }
    static void set(const char *name, const char *value)
    {
        // Null removes the variable, while "" leaves it set but empty. The address cases below
        // depend on that difference.
        if (value)
            setenv(name, value, 1);
        else
            unsetenv(name);
    }
};

} // namespace

TEST(ServiceUrl, PlainAndSelfTestForms)
{
    struct Case
    {
        const char *e2e;
        const char *base;
        const char *url;
    };
    // The self-test form needs both variables, but ZARN_E2E only has to be present, even if empty.
    // The service name then moves from the host into the path. The base is joined as written, so
    // one ending in a slash gives "9//__ssopwa".
    const Case cases[] = {
        { nullptr, nullptr, "https://ssopwa.corp.example/refresh-token/" },
        { "1", nullptr, "https://ssopwa.corp.example/refresh-token/" },
        { nullptr, "http://127.0.0.1:9", "https://ssopwa.corp.example/refresh-token/" },
        { "", "http://127.0.0.1:9", "http://127.0.0.1:9/__ssopwa/refresh-token/" },
        { "1", "http://127.0.0.1:9/", "http://127.0.0.1:9//__ssopwa/refresh-token/" },
    };
    for (const Case &c : cases) {
        // Built inside the loop so that each case ends with both variables removed and the next
        // starts from a known state.
        SelfTestEnv env(c.e2e, c.base);
        EXPECT_EQ(service_url("ssopwa", "corp.example", "/refresh-token/"), c.url);
    }
}

TEST(SessionTokens, FirstInfrastructureCookieOfEachName)
{
    // Order matters, because the first match wins: "a1" is taken before "a2". Names are compared
    // with their case, leading dots in a domain are ignored, and a cookie without a domain is
    // passed over even though it comes before "a1".
    const QList<QNetworkCookie> store = {
        test::store_cookie("access_token", "outside", "other.example"),
        test::store_cookie("refresh_token", "r1", "..corp.example"),
        test::store_cookie("access_token", "nodomain", ""),
        test::store_cookie("Access_Token", "wrong-case", "corp.example"),
        test::store_cookie("access_token", "a1", "sso.corp.example"),
        test::store_cookie("access_token", "a2", "corp.example"),
        test::store_cookie("access_token", "suffix", "notcorp.example"),
    };
    const SessionTokens t = session_tokens(store, corp());
    EXPECT_EQ(t.access_token, "a1");
    EXPECT_EQ(t.refresh_token, "r1");

    const SessionTokens only_outside = session_tokens({ store[0] }, corp());
    EXPECT_EQ(only_outside.access_token, "");
    EXPECT_EQ(only_outside.refresh_token, "");
}

TEST(SessionTokens, SelfTestBaseHostCountsAsInfrastructure)
{
    const QList<QNetworkCookie> store
        = { test::store_cookie("access_token", "local", "127.0.0.1") };
    // The same cookie is outside the infrastructure until the base is set. The match is by host
    // alone, since a cookie's domain holds no port.
    EXPECT_EQ(session_tokens(store, corp()).access_token, "");
    SelfTestEnv env("1", "http://127.0.0.1:4567");
    EXPECT_EQ(session_tokens(store, corp()).access_token, "local");
}

TEST(SetCookie, OnlyTheTokensOfTheAnsweringHostAreKept)
{
    const QList<QByteArray> headers = {
        "access_token=A2; Path=/; HttpOnly; Secure",
        "refresh_token=R2; Domain=.corp.example; Max-Age=3600",
        "session_id=x; Path=/", // not a token
        "access_token=planted; Domain=other.example", // another site
        "refresh_token=planted; Domain=example", // a parent outside the infrastructure
        "access_token=sibling; Domain=mail.corp.example", // not the answering host
        "access_token=caf\xC3\xA9", // not printable ASCII
        "=noname",
        "garbage",
        "access_token=\tT; Path=/p",
    };
    // Of the ten headers the first, the second and the last survive, in their original order. A
    // Domain attribute has to cover the answering host and also lie within the infrastructure:
    // ".corp.example" does both, "example" covers the host but is too wide, and
    // "mail.corp.example" is a sibling.
    const QList<QNetworkCookie> kept = store_set_cookies(headers, "ssopwa.corp.example", corp());
    ASSERT_EQ(kept.size(), 3);
    EXPECT_EQ(kept[0].name(), "access_token");
    EXPECT_EQ(kept[0].value(), "A2");
    EXPECT_TRUE(kept[0].domain().isEmpty()); // the answering host's own
    EXPECT_EQ(kept[0].path(), "/");
    EXPECT_TRUE(kept[0].isHttpOnly());
    EXPECT_EQ(kept[1].name(), "refresh_token");
    EXPECT_EQ(kept[1].domain(), ".corp.example");
    // The header named no path, so "/" is filled in.
    EXPECT_EQ(kept[1].path(), "/");
    EXPECT_EQ(kept[2].path(), "/p");
}

TEST(SetCookie, ClearingCookiesPassLikeAnyOther)
{
    // Expired cookies come back with empty values instead of being dropped, so the caller can see
    // that the server cleared the tokens.
    const QList<QNetworkCookie> kept = store_set_cookies(
        { "access_token=; Max-Age=0", "refresh_token=; Expires=Thu, 01 Jan 1970 00:00:00 GMT" },
        "ssopwa.corp.example", corp());
    ASSERT_EQ(kept.size(), 2);
    EXPECT_TRUE(kept[0].value().isEmpty());
    EXPECT_TRUE(kept[1].value().isEmpty());
}

TEST(Credentials, HeaderSetsPerKindOfRequest)
{
    const InfraSession s { "corp.example", "H#1", "cid", "sec", "AT", "RT" };
    using K = RequestKind;
    struct Case
    {
        RequestKind kind;
        HeaderList headers;
        bool refresh;
    };
    const QByteArray both = "access_token=AT; refresh_token=RT";
    // Lists are compared in order, so the sequence Cookie, Authorization, Mirelo-Hash, Accept is
    // part of the rule. The refresh token goes out only with TokenRefresh, SsoSignOut and
    // NotificationSocket; the other kinds that send cookies carry the access token alone.
    // TokenRefresh must not refresh on a 401, or a refused refresh would start another one. A new
    // kind needs its own row here, with both its headers and its refresh answer.
    const Case cases[] = {
        { K::TokenRefresh,
            { { "Cookie", both }, { "Mirelo-Hash", "H#1" }, { "Accept", "application/json" } },
            false },
        { K::AccountApi,
            { { "Cookie", "access_token=AT" }, { "Authorization", "Bearer AT" },
                { "Mirelo-Hash", "H#1" }, { "Accept", "application/json" } },
            true },
        { K::KeycloakApi,
            { { "Authorization", "Bearer AT" }, { "Mirelo-Hash", "H#1" },
                { "Accept", "application/json" } },
            true },
        { K::AvatarUpload, { { "Cookie", "access_token=AT" }, { "Mirelo-Hash", "H#1" } }, false },
        { K::AvatarRemoval,
            { { "Cookie", "access_token=AT" }, { "Authorization", "Bearer AT" },
                { "Mirelo-Hash", "H#1" } },
            false },
        { K::AvatarFetch,
            { { "Cookie", "access_token=AT" }, { "Authorization", "Bearer AT" },
                { "Mirelo-Hash", "H#1" }, { "Accept", "application/json, text/plain, */*" } },
            true },
        { K::PgpFetch, { { "Authorization", "Bearer AT" } }, false },
        { K::RealmLogout, { { "Mirelo-Hash", "H#1" } }, false },
        { K::SsoSignOut,
            { { "Cookie", both }, { "Authorization", "Bearer AT" }, { "Mirelo-Hash", "H#1" } },
            false },
        { K::NotificationList,
            { { "Cookie", "access_token=AT" }, { "Mirelo-Hash", "H#1" },
                { "Accept", "application/json" } },
            true },
        { K::NotificationRead, { { "Cookie", "access_token=AT" }, { "Mirelo-Hash", "H#1" } },
            false },
        { K::MailApi,
            { { "Cookie", "access_token=AT" }, { "Authorization", "Bearer AT" },
                { "Mirelo-Hash", "H#1" }, { "Accept", "application/json; jmapVersion=rfc-8621" } },
            true },
        { K::GatewayCall,
            { { "Cookie", "access_token=AT" }, { "Authorization", "Bearer AT" },
                { "Mirelo-Hash", "H#1" }, { "Accept", "application/json, text/event-stream" } },
            true },
        { K::NotificationSocket, { { "Cookie", both }, { "Mirelo-Hash", "H#1" } }, false },
        { K::MessengerSocket,
            { { "Cookie", "access_token=AT" }, { "Authorization", "Bearer AT" },
                { "Mirelo-Hash", "H#1" } },
            false },
    };
    // The kind is printed as its number in the enum, which tells the failing row apart.
    for (const Case &c : cases) {
        EXPECT_EQ(credential_headers(s, c.kind), c.headers) << int(c.kind);
        EXPECT_EQ(refreshes_on_401(c.kind), c.refresh) << int(c.kind);
    }
}

TEST(Credentials, RefreshWithOnlyARefreshToken)
{
    // With no access token the cookie is still sent by name with an empty value, and the refresh
    // token stays unescaped in the header.
    const InfraSession s { "corp.example", "h", "c id", "s&=+", "", "R/T" };
    EXPECT_EQ(credential_headers(s, RequestKind::TokenRefresh)[0].second,
        "access_token=; refresh_token=R/T");
    // The form body is escaped where the cookie is not: "R/T" becomes "R%2FT". A space turns into
    // "+", so a real plus has to become "%2B" or it would be read back as a space.
    EXPECT_EQ(refresh_form(s),
        "grant_type=refresh_token&refresh_token=R%2FT&client_id=c+id&client_secret=s%26%3D%2B");
}

TEST(SignedIn, NoSessionNoTokenOrTheSessionItself)
{
    struct Case
    {
        std::optional<InfraSession> session;
        // Empty when the session is expected to pass.
        std::optional<std::string> error;
    };
    const InfraSession full { "corp.example", "h", "cid", "sec", "AT", "RT" };
    // A refresh token alone does not count as signed in here, because the access token is what is
    // checked.
    InfraSession refresh_only = full;
    refresh_only.access_token.clear();
    const Case cases[] = {
        { std::nullopt, "Инфраструктура не подключена" },
        { refresh_only, "Вход в инфраструктуру не выполнен" },
        { full, std::nullopt },
    };
    for (const Case &c : cases) {
        const core::Result<void> checked = check_signed_in(c.session);
        const core::Result<InfraSession> session = signed_in(c.session);
        // Both functions must agree on the outcome before an error or a session is read from
        // either, since each result holds only one of the two.
        ASSERT_EQ(checked.ok(), !c.error);
        ASSERT_EQ(session.ok(), !c.error);
        if (c.error) {
            EXPECT_EQ(checked.error(), *c.error);
            EXPECT_EQ(session.error(), *c.error);
        } else {
            EXPECT_EQ(session->host, "corp.example");
            EXPECT_EQ(session->access_token, "AT");
            EXPECT_EQ(session->refresh_token, "RT");
        }
    }
}
