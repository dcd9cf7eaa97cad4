/*
 * Checks the rules around signing out and around marking requests with the infrastructure hash.
 * The sign-out part finds the realm address in a token's issuer, describes cookies for a log
 * without their values, picks the cookies to deal with and decides which answers confirm a logout.
 * The hash part decides which addresses get the hash, which redirects would carry it too far and
 * which pages belong to the infrastructure. Several tests set the self-test variables by hand and
 * remove them at the end, because the variables outlive a test and would change the results of
 * later ones.
 */
#include <QDateTime>
#include <QNetworkCookie>

#include <cstdlib>
#include <gtest/gtest.h>

#include "infra/hash_rules.h"
#include "infra/signout_rules.h"
#include "infra/test_tokens.h"

using namespace velok;
using namespace velok::infra;

namespace {

std::string token_with_iss(const std::string &iss)
{
    return test::unsigned_jwt(R"({"iss":")" + iss + R"("})");
}

const InfraConfig k_corp { "corp.example", "H", "c", "s", "" };

} // namespace

TEST(RealmUrl, TakenFromTheIssuerOnlyWithinTheInfrastructure)
{
    struct Case
    {
        const char *iss;
        const char *realm; // null: none
    };
    // An issuer is accepted only with https, a host inside the infrastructure and a path that
    // starts with "/realms/" and names a realm. Trailing slashes are removed first, however many
    // there are, so "staff///" gives the same address as "staff/".
    const Case cases[] = {
        { "https://keycloak.corp.example/realms/staff/",
            "https://keycloak.corp.example/realms/staff" },
        { "https://keycloak.corp.example/realms/staff///",
            "https://keycloak.corp.example/realms/staff" },
        { "https://corp.example/realms/x", "https://corp.example/realms/x" },
        { "http://keycloak.corp.example/realms/staff", nullptr },
        { "https://keycloak.corp.example/auth/realms/staff", nullptr },
        { "https://keycloak.evil.example/realms/staff", nullptr },
        { "https://keycloak.corp.example/realms", nullptr },
        { "https://keycloak.corp.example/realms/", nullptr }, // "/realms" once the slash goes
    };
    for (const Case &c : cases) {
        const auto realm = keycloak_realm_url(token_with_iss(c.iss), k_corp);
        // The failure text below dereferences `realm`, which works because gtest evaluates
        // streamed text only when the check fails, that is, when there is a value.
        if (c.realm)
            EXPECT_EQ(realm.value_or("none"), c.realm) << c.iss;
        else
            EXPECT_FALSE(realm) << c.iss << " gave " << *realm;
    }
    EXPECT_FALSE(keycloak_realm_url("not-a-token", k_corp));
    EXPECT_FALSE(keycloak_realm_url("h.e30.s", k_corp)); // no "iss"

    // With the self-test base set, the realm comes from the base and no token is needed: even an
    // empty one gives an address.
    setenv("ZARN_E2E", "1", 1);
    setenv("ZARN_E2E_MIRELO_BASE", "http://127.0.0.1:5", 1);
    EXPECT_EQ(keycloak_realm_url("", k_corp).value(), "http://127.0.0.1:5/__keycloak/realms/test");
    unsetenv("ZARN_E2E");
    unsetenv("ZARN_E2E_MIRELO_BASE");
}

TEST(SignOutLog, CookieTextsNeverCarryValues)
{
    // The two cookies differ in each part of the text. The first shows its domain without the
    // leading dot, its path and both flags. The second has neither domain nor path, so "?" stands
    // for the domain, and its expiry date keeps the word "session" away.
    QNetworkCookie session = test::store_cookie("access_token", "SECRET", ".corp.example");
    session.setHttpOnly(true);
    QNetworkCookie lasting = test::store_cookie("refresh_token", "SECRET2", "", "");
    lasting.setExpirationDate(QDateTime::currentDateTimeUtc().addDays(1));
    EXPECT_EQ(cookie_entry_text(session), "access_token@corp.example/ httponly session");
    EXPECT_EQ(cookie_entry_text(lasting), "refresh_token@?");
    EXPECT_EQ(cookie_list_text({}), "none");
    const QString list = cookie_list_text({ session, lasting });
    EXPECT_EQ(list, "access_token@corp.example/ httponly session, refresh_token@?");
    // "SECRET" is also the start of "SECRET2", so this one check covers both values.
    EXPECT_FALSE(list.contains("SECRET"));

    // The snapshot holds name and value pairs from an earlier moment. A cookie whose value matches
    // is "same", one with another value is "new", and one without a value is "empty". Two cookies
    // of one name each get an entry, so the list can be longer than the snapshot.
    const QList<std::pair<QByteArray, QByteArray>> snapshot = { { "access_token", "SECRET" } };
    EXPECT_EQ(diff_cookie_lists(snapshot,
                  { session, test::store_cookie("access_token", "OTHER", "corp.example"),
                      test::store_cookie("refresh_token", "", "corp.example") }),
        QStringList({ "access_token=same", "access_token=new", "refresh_token=empty" }));
}

TEST(SignOutCookies, InfrastructureCookiesWithoutTheLookOnes)
{
    const QList<QNetworkCookie> all = {
        test::store_cookie("access_token", "a", ".corp.example"),
        test::store_cookie("language", "ru", ".corp.example"),
        test::store_cookie("JSESSIONID", "j", "keycloak.corp.example"),
        test::store_cookie("access_token", "x", "other.example"),
        test::store_cookie("primary_color", "p", "corp.example"),
        test::store_cookie("nodomain", "n", ""),
    };
    // "language" and "primary_color" are left out although their domain matches, and the order of
    // the rest is kept.
    const QList<QNetworkCookie> kept = non_look_infra_cookies(all, "corp.example");
    ASSERT_EQ(kept.size(), 2);
    EXPECT_EQ(kept[0].name(), "access_token");
    EXPECT_EQ(kept[1].name(), "JSESSIONID");
    // An empty host selects nothing, not even the cookie whose own domain is empty.
    EXPECT_TRUE(non_look_infra_cookies(all, "").isEmpty());
}

TEST(SignOutOutcome, WhatConfirmsTheLogout)
{
    EXPECT_TRUE(logout_confirmed(204, ""));
    EXPECT_TRUE(logout_confirmed(302, ""));
    // In OAuth "invalid_grant" means that the refresh token is no longer valid, so there is
    // nothing left to end. Another error with the same status, such as "invalid_client", says
    // nothing about the session and does not confirm the logout.
    EXPECT_TRUE(logout_confirmed(400, R"({"error":"invalid_grant"})"));
    EXPECT_FALSE(logout_confirmed(400, R"({"error":"invalid_client"})"));
    EXPECT_FALSE(logout_confirmed(401, ""));
    EXPECT_FALSE(logout_confirmed(301, ""));
}

TEST(HashMarking, OnlySecureRequestsToTheInfrastructure)
{
    InfraState state;
    // Without a configuration there is no hash to send, whatever the address.
    EXPECT_FALSE(mirelo_hash_for(state, "https://corp.example/"));
    state.config = k_corp;
    struct Case
    {
        const char *url;
        bool marked;
    };
    // The scheme must be https or wss, and the host must be the infrastructure host or end in a
    // dot and that host. This is why "notcorp.example" and "corp.example.evil" fail. The port and
    // the path play no part.
    const Case cases[] = {
        { "https://corp.example/", true },
        { "https://mail.corp.example:8443/x?y", true },
        { "wss://messenger.corp.example/ws", true },
        { "http://corp.example/", false },
        { "https://notcorp.example/", false },
        { "https://example/", false },
        { "https://corp.example.evil/", false },
        { "https://MAIL.Corp.Example/", true }, // the URL parser lower-cases hosts
        { "not a url", false },
        { "data:text/plain,corp.example", false },
    };
    for (const Case &c : cases)
        EXPECT_EQ(mirelo_hash_for(state, c.url).has_value(), c.marked) << c.url;
    EXPECT_EQ(mirelo_hash_for(state, "https://corp.example/").value(), "H");

    // The self-test base is served over plain http on loopback.
    setenv("ZARN_E2E", "1", 1);
    setenv("ZARN_E2E_MIRELO_BASE", "http://127.0.0.1:5000", 1);
    // Unlike infrastructure hosts, the self-test base is matched with its port and its exact host
    // spelling: 5001 and "localhost" are both refused.
    EXPECT_TRUE(mirelo_hash_for(state, "http://127.0.0.1:5000/__pwa/"));
    EXPECT_FALSE(mirelo_hash_for(state, "http://127.0.0.1:5001/__pwa/"));
    EXPECT_FALSE(mirelo_hash_for(state, "http://localhost:5000/"));
    unsetenv("ZARN_E2E");
    unsetenv("ZARN_E2E_MIRELO_BASE");
}

TEST(HashMarking, ARedirectMayNotCarryTheHashToWhereItDoesNotGo)
{
    InfraState state;
    EXPECT_FALSE(redirect_takes_hash_away(state, "https://corp.example/", "https://x.example/"));
    state.config = k_corp;
    // Set before the table runs, because the loopback rows depend on the base being known.
    setenv("ZARN_E2E", "1", 1);
    setenv("ZARN_E2E_MIRELO_BASE", "http://127.0.0.1:5000", 1);
    struct Case
    {
        const char *first;
        const char *to;
        bool takes_away;
    };
    const Case cases[] = {
        { "https://corp.example/a", "https://corp.example/b", false },
        { "https://corp.example/", "https://sso.corp.example/login", false },
        { "https://corp.example/", "https://other.example/", true },
        { "https://corp.example/", "https://corp.example.evil/", true },
        { "https://corp.example/", "http://corp.example/", true }, // readable on the way
        { "https://corp.example/", "wss://corp.example/", false },
        { "http://127.0.0.1:5000/__pwa/", "http://127.0.0.1:5000/__sso/", false },
        { "http://127.0.0.1:5000/__pwa/", "http://127.0.0.1:5001/", true },
        { "http://127.0.0.1:5000/__pwa/", "https://corp.example/", false },
        // A chain that began without the hash carries none, wherever it goes.
        { "https://other.example/", "https://corp.example/", false },
        { "https://other.example/", "https://third.example/", false },
        { "http://corp.example/", "https://other.example/", false },
        { "", "https://other.example/", false },
    };
    for (const Case &c : cases)
        EXPECT_EQ(redirect_takes_hash_away(state, c.first, c.to), c.takes_away)
            << c.first << " -> " << c.to;
    unsetenv("ZARN_E2E");
    unsetenv("ZARN_E2E_MIRELO_BASE");
}

TEST(InfraPages, HostsOfAnySchemeAndTheSelfTestOrigin)
{
    InfraState state;
    EXPECT_FALSE(is_infra_page(state, "https://corp.example/"));
    state.config = k_corp;
    // Plain http is enough for a page to count, although the same address would not be given the
    // hash.
    EXPECT_TRUE(is_infra_page(state, "http://mail.corp.example/x"));
    EXPECT_FALSE(is_infra_page(state, "https://example.org/"));
    EXPECT_FALSE(is_infra_page(state, "about:blank"));
    // The same address is tried before and after the base is set, so only the variables can
    // explain the change. Port 8 then shows that the whole origin is compared.
    EXPECT_FALSE(is_infra_page(state, "http://127.0.0.1:7/__pwa/"));
    setenv("ZARN_E2E", "1", 1);
    setenv("ZARN_E2E_MIRELO_BASE", "http://127.0.0.1:7", 1);
    EXPECT_TRUE(is_infra_page(state, "http://127.0.0.1:7/__pwa/"));
    EXPECT_FALSE(is_infra_page(state, "http://127.0.0.1:8/__pwa/"));
    unsetenv("ZARN_E2E");
    unsetenv("ZARN_E2E_MIRELO_BASE");
}
