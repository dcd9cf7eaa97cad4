/*
 * Drives a real web engine cookie store and checks that a mirror built on it ends up listing the
 * same cookies as they are set, replaced, deleted, cleared or left to expire. The store applies
 * its calls asynchronously, so the tests use wait_until to turn a change into a state of the
 * mirror and only then compare names, values, domains and paths.
 */
#include <QDateTime>
#include <QUrl>
#include <QWebEngineCookieStore>
#include <QWebEnginePage>
#include <QWebEngineProfile>

#include <gtest/gtest.h>

#include "host/cookie_mirror.h"
#include "support/temp_folder.h"

using namespace velok;
using velok::test::wait_until;

namespace {

QNetworkCookie make_cookie(
    const char *name, const char *value, const char *domain, const char *path = "/")
{
    QNetworkCookie cookie(name, value);
    cookie.setDomain(QString::fromLatin1(domain));
    cookie.setPath(QString::fromLatin1(path));
    return cookie;
}

// Sorted, because the order in which the mirror returns its cookies is not part of what is tested.
QStringList listing(const host::CookieMirror &mirror)
{
    QStringList out;
    for (const auto &c : mirror.cookies())
        out << QString::fromUtf8(c.name() + "=" + c.value()) + "@" + c.domain() + c.path();
    out.sort();
    return out;
}

} // namespace

TEST(CookieMirror, FollowsTheStore)
{
    QWebEngineProfile profile; // off the record: starts empty
    // Qt 6.4: the store answers once a page load has started the profile's network context.
    QWebEnginePage page(&profile);
    page.setHtml(QString());
    auto *store = profile.cookieStore();
    host::CookieMirror mirror(store);
    const QUrl origin(QStringLiteral("https://corp.example/"));

    store->setCookie(make_cookie("access_token", "one", ".corp.example"), origin);
    store->setCookie(make_cookie("sid", "s", ".corp.example", "/app"), origin);
    ASSERT_TRUE(wait_until([&] { return mirror.cookies().size() == 2; }));

    // Same name, domain and path: replaced, not listed twice.
    store->setCookie(make_cookie("access_token", "two", ".corp.example"), origin);
    // Waits for the new value, not for a count: the mirror holds two cookies before and after the
    // replacement, so a size check would pass too early.
    ASSERT_TRUE(
        wait_until([&] { return listing(mirror).contains("access_token=two@.corp.example/"); }));
    EXPECT_EQ(listing(mirror),
        QStringList({ "access_token=two@.corp.example/", "sid=s@.corp.example/app" }));

    store->deleteCookie(make_cookie("sid", "s", ".corp.example", "/app"),
        QUrl(QStringLiteral("https://corp.example/app")));
    ASSERT_TRUE(wait_until([&] { return mirror.cookies().size() == 1; }));
    EXPECT_EQ(listing(mirror), QStringList({ "access_token=two@.corp.example/" }));

    store->deleteAllCookies();
    EXPECT_TRUE(wait_until([&] { return mirror.cookies().isEmpty(); }));
}

TEST(CookieMirror, DropsExpiredCookies)
{
    QWebEngineProfile profile;
    // Declared after the profile so that it is destroyed first; a page must not outlive its
    // profile.
    QWebEnginePage page(&profile);
    page.setHtml(QString());
    auto *store = profile.cookieStore();
    host::CookieMirror mirror(store);
    const QUrl origin(QStringLiteral("https://a.example/"));
    auto soon = make_cookie("short", "x", "a.example");
    // Far enough ahead for both cookies to be seen first, and well inside the 5000 ms allowed for
    // the count to fall to one.
    soon.setExpirationDate(QDateTime::currentDateTimeUtc().addMSecs(1500));
    store->setCookie(make_cookie("session", "1", "a.example"), origin);
    store->setCookie(soon, origin);
    ASSERT_TRUE(wait_until([&] { return mirror.cookies().size() == 2; }));
    // Nothing touches the store after this, so it reports no removal by itself.
    ASSERT_TRUE(wait_until([&] { return mirror.cookies().size() == 1; }, 5000));
    EXPECT_EQ(mirror.cookies().front().name(), "session");
}
