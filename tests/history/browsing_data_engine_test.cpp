#include <QNetworkCookie>
#include <QWebEngineCookieStore>
#include <QWebEnginePage>
#include <QWebEngineProfile>

#include <gtest/gtest.h>
#include <memory>
#include <set>

#include "history/browsing_data.h"
#include "support/temp_folder.h"

using namespace velok;

namespace {

TEST(ClearSiteData, FinishesOnlyOnceTheCookiesAreGone)
{
    QWebEngineProfile profile; // off the record
    // Cookies set before the profile's first page has loaded are dropped by the engine.
    QWebEnginePage page(&profile);
    auto loaded = std::make_shared<bool>(false);
    auto c = QObject::connect(
        &page, &QWebEnginePage::loadFinished, [loaded](bool) { *loaded = true; });
    page.setHtml(QStringLiteral("<p>x</p>"));
    const bool ready = test::wait_until([loaded] { return *loaded; }, 20000);
    QObject::disconnect(c);
    ASSERT_TRUE(ready);
    QWebEngineCookieStore *store = profile.cookieStore();
    // The cookies the engine holds, as its signals tell.
    auto held = std::make_shared<std::set<QByteArray>>();
    QObject::connect(store, &QWebEngineCookieStore::cookieAdded,
        [held](const QNetworkCookie &c) { held->insert(c.name()); });
    QObject::connect(store, &QWebEngineCookieStore::cookieRemoved,
        [held](const QNetworkCookie &c) { held->erase(c.name()); });
    for (const char *name : { "session", "prefs" }) {
        QNetworkCookie cookie(name, "1");
        cookie.setPath(QStringLiteral("/"));
        store->setCookie(cookie, QUrl(QStringLiteral("http://localhost/")));
    }
    ASSERT_TRUE(test::wait_until([held] { return held->size() == 2; }, 10000));

    QFuture<core::Result<void>> done = history::clear_site_data(&profile);
    EXPECT_FALSE(done.isFinished()); // the deletion runs in the engine, later
    ASSERT_TRUE(test::wait_until([&] { return done.isFinished(); }, 15000));
    EXPECT_TRUE(done.result().ok());
    // By then the cookies are gone, and so is the marker that showed the end.
    test::wait_until([] { return false; }, 300);
    EXPECT_EQ(*held, std::set<QByteArray> {});
    QObject::disconnect(store, nullptr, nullptr, nullptr);
}

} // namespace
