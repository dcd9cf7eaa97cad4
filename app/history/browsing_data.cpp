#include "history/browsing_data.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QNetworkCookie>
#include <QPointer>
#include <QPromise>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QTimer>
#include <QUrl>
#include <QWebEngineCookieStore>
#include <QWebEnginePage>
#include <QWebEngineProfile>

#include <deque>
#include <memory>
#include <set>

#include "history/log.h"

namespace velok::history {

namespace {

constexpr int k_clear_timeout_ms = 10000;
constexpr int k_origin_timeout_ms = 5000;
// Enough for any real profile; a damaged store cannot keep the clearing going for hours.
constexpr std::size_t k_max_origins = 2000;
constexpr qint64 k_max_scanned_file = 64 * 1024 * 1024;

const QString k_done_title = QStringLiteral("velok-site-cleared");

// Runs in a blank document of the origin: every store a page can reach goes. A database that an
// open page still holds is deleted once that page lets go; the clearing does not wait for it.
const char *k_clear_script = R"js(<!doctype html><script>
(async () => {
  try { localStorage.clear(); } catch (e) {}
  try { sessionStorage.clear(); } catch (e) {}
  try {
    for (const d of await indexedDB.databases())
      await new Promise((done) => {
        const r = indexedDB.deleteDatabase(d.name);
        r.onsuccess = r.onerror = r.onblocked = done;
      });
  } catch (e) {}
  try { for (const k of await caches.keys()) await caches.delete(k); } catch (e) {}
  try {
    for (const r of await navigator.serviceWorker.getRegistrations()) await r.unregister();
  } catch (e) {}
  document.title = 'velok-site-cleared';
})();
</script>)js";

struct Pending
{
    QPromise<core::Result<void>> promise;
    bool done = false;
    bool cookies_cleared = false;
    QMetaObject::Connection added;

    void finish(core::Result<void> result)
    {
        if (done)
            return;
        done = true;
        QObject::disconnect(added);
        promise.addResult(std::move(result));
        promise.finish();
    }
};

void add_origin(std::set<QString> &out, const QUrl &url)
{
    const QString scheme = url.scheme();
    if ((scheme != QLatin1String("http") && scheme != QLatin1String("https"))
        || url.host().isEmpty())
        return;
    QString origin = scheme + QStringLiteral("://") + url.host(QUrl::FullyEncoded);
    if (url.port() != -1)
        origin += u':' + QString::number(url.port());
    out.insert(origin);
}

QByteArray read_bounded(const QString &path)
{
    QFile f(path);
    if (f.size() > k_max_scanned_file || !f.open(QIODevice::ReadOnly))
        return {};
    return f.readAll();
}

// Origins whose storage the engine keeps on disk: the names of the IndexedDB folders, and the
// origins in the keys of the local storage and service worker databases.
void add_stored_origins(std::set<QString> &out, const QString &storage)
{
    if (storage.isEmpty())
        return;
    static const QRegularExpression folder(
        QStringLiteral("^(https?)_(.+)_(\\d+)\\.indexeddb\\.(?:leveldb|blob)$"));
    const QDir idb(QDir(storage).filePath(QStringLiteral("IndexedDB")));
    for (const QString &name : idb.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        const auto m = folder.match(name);
        if (!m.hasMatch())
            continue;
        QUrl url;
        url.setScheme(m.captured(1));
        url.setHost(m.captured(2));
        if (const int port = m.captured(3).toInt(); port != 0)
            url.setPort(port);
        add_origin(out, url);
    }
    static const QRegularExpression key(
        QStringLiteral("(https?://[A-Za-z0-9.\\-\\[\\]]+(?::[0-9]{1,5})?)"));
    for (const char *db : { "Local Storage/leveldb", "Service Worker/Database" }) {
        QDirIterator files(QDir(storage).filePath(QString::fromLatin1(db)), QDir::Files);
        while (files.hasNext()) {
            const QString path = files.next();
            if (!path.endsWith(QLatin1String(".log")) && !path.endsWith(QLatin1String(".ldb")))
                continue;
            const QString text = QString::fromLatin1(read_bounded(path));
            auto it = key.globalMatch(text);
            while (it.hasNext() && out.size() < k_max_origins)
                add_origin(out, QUrl(it.next().captured(1)));
        }
    }
}

// Clears the origins one after another in a page of the profile that no view shows.
class OriginClearer : public QObject
{
public:
    OriginClearer(
        QWebEngineProfile *profile, std::deque<QString> origins, std::function<void()> done)
        : QObject(profile)
        , m_page(new QWebEnginePage(profile, this))
        , m_origins(std::move(origins))
        , m_done(std::move(done))
    {
        m_timer.setSingleShot(true);
        connect(&m_timer, &QTimer::timeout, this, [this] {
            qCWarning(lcHistory).noquote() << "site data of" << m_current << "did not answer";
            next();
        });
        connect(m_page, &QWebEnginePage::titleChanged, this, [this](const QString &title) {
            if (title == k_done_title)
                next();
        });
    }

    void next()
    {
        m_timer.stop();
        if (m_origins.empty()) {
            // The page goes first: it must not outlive the loop that drives it.
            auto done = std::move(m_done);
            deleteLater();
            if (done)
                done();
            return;
        }
        m_current = m_origins.front();
        m_origins.pop_front();
        m_timer.start(k_origin_timeout_ms);
        // A document of that origin made from text: nothing is fetched from the site.
        m_page->setHtml(QString::fromLatin1(k_clear_script), QUrl(m_current + u'/'));
    }

private:
    QWebEnginePage *m_page;
    std::deque<QString> m_origins;
    std::function<void()> m_done;
    QString m_current;
    QTimer m_timer;
};

} // namespace

QStringList site_data_origins(QWebEngineProfile *profile, const std::vector<QUrl> &seen)
{
    std::set<QString> origins;
    for (const QUrl &url : seen) {
        if (origins.size() >= k_max_origins)
            break;
        add_origin(origins, url);
    }
    if (profile && !profile->isOffTheRecord())
        add_stored_origins(origins, profile->persistentStoragePath());
    QStringList out;
    for (const QString &o : origins) {
        if (std::size_t(out.size()) >= k_max_origins)
            break;
        out << o;
    }
    return out;
}

QFuture<core::Result<void>> clear_site_data(QWebEngineProfile *profile, QStringList origins)
{
    auto pending = std::make_shared<Pending>();
    pending->promise.start();
    QFuture<core::Result<void>> future = pending->promise.future();

    // Qt 6.4 reports the end of neither clearing. The cookie store carries its requests out in
    // order, so a marker cookie set after the deletion shows up only once the deletion is done.
    profile->clearHttpCache();
    QWebEngineCookieStore *cookies = profile->cookieStore();
    cookies->deleteAllCookies();
    const QByteArray name
        = "velok-clear-" + QByteArray::number(QRandomGenerator::global()->generate64(), 16);
    const QUrl origin(QStringLiteral("http://localhost/"));
    QNetworkCookie marker(name, "1");
    marker.setPath(QStringLiteral("/"));
    // Qt 6.4 has no call for the sites' own storage: it goes origin by origin, after the
    // cookies, so that no page of a cleared origin finds its old session in a cookie.
    auto storage = std::make_shared<std::deque<QString>>(origins.begin(), origins.end());
    QPointer<QWebEngineProfile> owner(profile);
    pending->added = QObject::connect(cookies, &QWebEngineCookieStore::cookieAdded, cookies,
        [pending, cookies, name, origin, storage, owner](const QNetworkCookie &cookie) {
            if (cookie.name() != name)
                return;
            cookies->deleteCookie(cookie, origin);
            QObject::disconnect(pending->added);
            pending->cookies_cleared = true;
            if (!owner)
                return pending->finish(core::fail("the site data could not be cleared"));
            auto *clearer
                = new OriginClearer(owner, std::move(*storage), [pending] { pending->finish({}); });
            clearer->next();
        });
    cookies->setCookie(marker, origin);
    QTimer::singleShot(k_clear_timeout_ms, cookies, [pending] {
        if (!pending->cookies_cleared)
            pending->finish(core::fail("the site data could not be cleared"));
    });
    return future;
}

} // namespace velok::history
