/*
 * Runs clear_site_data against real web engine profiles and checks that it finishes successfully
 * and that the data is gone. The first test follows cookies through the cookie store's signals.
 * The second has pages from local servers fill localStorage and IndexedDB, clears the origins that
 * site_data_origins reports, and looks again from fresh pages. Everything is asynchronous, so each
 * step waits for a flag or future with a time limit before the next one starts.
 */
#include <QNetworkCookie>
#include <QWebEngineCookieStore>
#include <QWebEnginePage>
#include <QWebEngineProfile>

#include <gtest/gtest.h>
#include <memory>
#include <set>

#include "fakes/static_http_server.h"
#include "history/browsing_data.h"
#include "support/temp_folder.h"

using namespace velok;

namespace {

TEST(ClearSiteData, FinishesOnlyOnceTheCookiesAreGone)
{
    QWebEngineProfile profile; // off the record
    // Cookies set before the profile's first page has loaded are dropped by the engine.
    QWebEnginePage page(&profile);
    // Shared with the callback rather than captured by reference, so the flag lives as long as
    // whichever of the two needs it longer.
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
    // Both cookies must be reported as held before the clearing starts; otherwise the set could be
    // empty at the end without anything having been removed.
    ASSERT_TRUE(test::wait_until([held] { return held->size() == 2; }, 10000));

    // No origins are passed, so this call is about the cookies alone.
    QFuture<core::Result<void>> done = history::clear_site_data(&profile, {});
    EXPECT_FALSE(done.isFinished()); // the deletion runs in the engine, later
    ASSERT_TRUE(test::wait_until([&] { return done.isFinished(); }, 40000));
    EXPECT_TRUE(done.result().ok());
    // The engine tells of each removal: every cookie it held goes.
    EXPECT_TRUE(test::wait_until([held] { return held->empty(); }, 10000));
    EXPECT_EQ(*held, std::set<QByteArray> {});
    QObject::disconnect(store, nullptr, nullptr, nullptr);
}

// A page of the test server in a profile, and what its scripts see.
class SitePage
{
public:
    explicit SitePage(QWebEngineProfile *profile)
        : m_page(profile)
    { }
    bool load(const QUrl &url)
    {
        // 0 while loading, 1 for success, -1 for failure. A load that times out leaves 0 and so
        // also returns false.
        auto done = std::make_shared<int>(0);
        auto c = QObject::connect(
            &m_page, &QWebEnginePage::loadFinished, [done](bool ok) { *done = ok ? 1 : -1; });
        m_page.load(url);
        test::wait_until([done] { return *done != 0; }, 20000);
        QObject::disconnect(c);
        return *done == 1;
    }
    // The value a script leaves in `window.__out` (promises included), as JSON text.
    QString run(const QString &script)
    {
        // runJavaScript does not wait for promises, so the script runs as the body of an async
        // function and its outcome is parked in a window variable. The value goes through
        // JSON.stringify, so a returned string arrives with its quotes: 1:1 is read as "1:1",
        // quotes included.
        m_page.runJavaScript(QStringLiteral("window.__out = undefined; Promise.resolve((async () "
                                            "=> { %1 })()).then(v => window.__out = "
                                            "JSON.stringify(v), e => window.__out = 'error: ' + e)")
                                 .arg(script));
        auto out = std::make_shared<QString>();
        auto asked = std::make_shared<bool>(false);
        test::wait_until(
            [&] {
                // One question is in flight at a time; an answer that is still undefined clears
                // the flag, and the next poll asks again. A script that returns nothing never
                // yields a value, so run gives an empty string after the time limit.
                if (!*asked) {
                    *asked = true;
                    m_page.runJavaScript(
                        QStringLiteral("window.__out"), [out, asked](const QVariant &v) {
                            if (v.isValid() && !v.isNull())
                                *out = v.toString();
                            *asked = false;
                        });
                }
                return !out->isEmpty();
            },
            10000);
        return *out;
    }

private:
    QWebEnginePage m_page;
};

// Leaves one localStorage entry and one database, then reports both counts as "entries:databases",
// here 1:1. The database connection is closed before the promise resolves, so it does not stay
// open on the stored data.
const char *k_store = R"js(
  localStorage.setItem('left', 'behind');
  await new Promise((ok, bad) => {
    const r = indexedDB.open('kept', 1);
    r.onupgradeneeded = () => r.result.createObjectStore('s');
    r.onsuccess = () => { r.result.close(); ok(); };
    r.onerror = () => bad(r.error);
  });
  return localStorage.length + ':' + (await indexedDB.databases()).length;)js";
const char *k_look = R"js(
  return localStorage.length + ':' + (await indexedDB.databases()).length;)js";

// What the clearing must leave behind, for the sites' origins known from visits (in a profile
// that keeps nothing on disk) or only from the engine's own stores on disk. Two sites, each
// an origin of its own.
TEST(ClearSiteData, TheSitesStorageIsGoneAfterwards)
{
    // Each server listens on its own port, and the port is part of an origin, so the two sites do
    // not share storage.
    std::vector<std::unique_ptr<test::StaticHttpServer>> servers;
    std::vector<QUrl> urls;
    for (int i = 0; i < 2; ++i) {
        servers.push_back(std::make_unique<test::StaticHttpServer>());
        servers.back()->set_page("/site", "<!doctype html><title>site</title>");
        urls.emplace_back(QString::fromUtf8(servers.back()->url("/site")));
    }
    // Declared outside the loop so the folder outlives the on-disk profile that writes into it.
    test::TempFolder dir;
    for (const bool on_disk : { false, true }) {
        SCOPED_TRACE(on_disk ? "on disk" : "in memory");
        std::unique_ptr<QWebEngineProfile> profile = on_disk
            ? std::make_unique<QWebEngineProfile>(QStringLiteral("clear-test"))
            : std::make_unique<QWebEngineProfile>();
        // The paths are set before any page is made, so the profile's storage and cache go into
        // the temporary folder from the first load.
        if (on_disk) {
            profile->setPersistentStoragePath(dir.file("profile"));
            profile->setCachePath(dir.file("cache"));
        }
        for (const QUrl &url : urls) {
            // The page goes at the end of each pass, before its profile, and no site is open any
            // more when the clearing starts.
            SitePage page(profile.get());
            ASSERT_TRUE(page.load(url));
            ASSERT_EQ(page.run(QString::fromLatin1(k_store)).toStdString(), "\"1:1\"");
        }
        // On disk the visits list is empty, so the origins can only come from what the engine
        // stored; in memory the visited URLs are handed in.
        const QStringList origins
            = history::site_data_origins(profile.get(), on_disk ? std::vector<QUrl> {} : urls);
        // An origin is scheme, host and port with no path or trailing slash, so /site must not
        // appear in the entry.
        for (const auto &server : servers)
            EXPECT_TRUE(origins.contains(QStringLiteral("http://127.0.0.1:%1").arg(server->port())))
                << origins.join(u' ').toStdString();

        QFuture<core::Result<void>> done = history::clear_site_data(profile.get(), origins);
        ASSERT_TRUE(test::wait_until([&] { return done.isFinished(); }, 60000));
        EXPECT_TRUE(done.result().ok());
        for (const QUrl &url : urls) {
            SCOPED_TRACE(url.toString().toStdString());
            SitePage again(profile.get());
            ASSERT_TRUE(again.load(url));
            // The look-up script stores nothing itself, so 0:0 means that both the entry and the
            // database are gone for this origin.
            EXPECT_EQ(again.run(QString::fromLatin1(k_look)).toStdString(), "\"0:0\"");
        }
    }
}

} // namespace
