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

// The cookies and the cache; the engine's cache clearing can take a while on a busy machine.
constexpr int k_clear_timeout_ms = 30000;
constexpr int k_probe_interval_ms = 50;
constexpr int k_origin_timeout_ms = 5000;
// Enough for any real profile; a damaged store cannot keep the clearing going for hours.
constexpr std::size_t k_max_origins = 2000;
constexpr qint64 k_max_scanned_file = 64 * 1024 * 1024;

const QString k_done_title = QStringLiteral("velok-site-cleared:");

// Runs in a blank document of the origin: every store a page can reach goes. The title then
// tells how many things it found; reading the local storage's length first makes the page load
// it from the engine, so the count is what the engine held. A database that an open page still
// holds is deleted once that page lets go; the clearing does not wait for it.
const char *k_clear_script = R"js(<!doctype html><script>
(async () => {
  let found = 0;
  try { found += localStorage.length; localStorage.clear(); } catch (e) {}
  try { found += sessionStorage.length; sessionStorage.clear(); } catch (e) {}
  try {
    for (const d of await indexedDB.databases()) {
      ++found;
      await new Promise((done) => {
        const r = indexedDB.deleteDatabase(d.name);
        r.onsuccess = r.onerror = r.onblocked = done;
      });
    }
  } catch (e) {}
  try { for (const k of await caches.keys()) { ++found; await caches.delete(k); } } catch (e) {}
  try {
    for (const r of await navigator.serviceWorker.getRegistrations()) { ++found; await r.unregister(); }
  } catch (e) {}
  document.title = 'velok-site-cleared:' + found;
})();
</script>)js";

struct Pending
{
    QPromise<core::Result<void>> promise;
    bool done = false;

    void finish(core::Result<void> result)
    {
        if (done)
            return;
        done = true;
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
//
// A page's clearing does not always reach the engine before the next page of the origin reads
// the storage, which then still finds the old items. So an origin that had anything is cleared
// once more from a new page, and it is done only once such a page finds nothing left. An origin
// whose page did not answer is tried again the same way.
class OriginClearer : public QObject
{
public:
    OriginClearer(
        QWebEngineProfile *profile, std::deque<QString> origins, std::function<void(bool)> done)
        : QObject(profile)
        , m_profile(profile)
        , m_origins(std::move(origins))
        , m_done(std::move(done))
    {
        m_timer.setSingleShot(true);
        connect(&m_timer, &QTimer::timeout, this, [this] {
            qCWarning(lcHistory).noquote() << "site data of" << m_current << "did not answer";
            m_again.push_back(m_current);
            next();
        });
        new_page();
    }

    void next()
    {
        m_timer.stop();
        if (m_origins.empty() && !m_again.empty()) {
            if (++m_round >= k_max_rounds) {
                qCWarning(lcHistory) << "site data still found after" << m_round << "rounds";
                m_failed = true;
                m_again.clear();
            } else {
                m_origins = std::move(m_again);
                m_again.clear();
                new_page();
            }
        }
        if (m_origins.empty()) {
            // The page goes first: it must not outlive the loop that drives it.
            auto done = std::move(m_done);
            const bool cleared = !m_failed;
            deleteLater();
            if (done)
                done(cleared);
            return;
        }
        m_current = m_origins.front();
        m_origins.pop_front();
        m_timer.start(k_origin_timeout_ms);
        // A document of that origin made from text: nothing is fetched from the site.
        m_page->setHtml(QString::fromLatin1(k_clear_script), QUrl(m_current + u'/'));
    }

private:
    static constexpr int k_max_rounds = 4;

    void new_page()
    {
        // The old page may be the one whose signal got us here: it goes once that is done.
        if (m_page) {
            disconnect(m_page, nullptr, this, nullptr);
            m_page->deleteLater();
        }
        m_page = new QWebEnginePage(m_profile, this);
        connect(m_page, &QWebEnginePage::titleChanged, this, [this](const QString &title) {
            if (!title.startsWith(k_done_title))
                return;
            if (title.mid(k_done_title.size()) != QLatin1String("0"))
                m_again.push_back(m_current);
            next();
        });
    }

    QWebEngineProfile *m_profile;
    QWebEnginePage *m_page = nullptr;
    std::deque<QString> m_origins;
    std::deque<QString> m_again;
    std::function<void(bool)> m_done;
    QString m_current;
    QTimer m_timer;
    int m_round = 0;
    bool m_failed = false;
};

// Deletes the profile's cookies and clears its HTTP cache, and tells when both are done.
//
// Qt 6.4 reports the end of neither. The cookie store carries its requests out in order, so a
// probe cookie set after a deletion shows up only once the deletion is done. The cache clearing
// ends with the engine replacing the profile's network context: the cookies it held in memory go
// without a removal being reported, and a profile on disk reads its cookie file back in. So the
// cookies are deleted before the cache clearing starts (their removals are still reported), the
// replacement is waited for, and the cookies are deleted again in the new context.
//
// The replacement shows in the probe: it is set again and again with a new value each time, and
// in the old context each new value first removes the one before. A value that arrives without
// the removal of its predecessor was set in a context that never held the probe: the new one.
// The probe is a session cookie, which a profile on disk does not read back.
class CookieClearer : public QObject
{
public:
    CookieClearer(QWebEngineProfile *profile, std::function<void(bool)> done)
        : QObject(profile->cookieStore())
        , m_profile(profile)
        , m_store(profile->cookieStore())
        , m_name("velok-clear-" + QByteArray::number(QRandomGenerator::global()->generate64(), 16))
        , m_done(std::move(done))
    {
        connect(m_store, &QWebEngineCookieStore::cookieAdded, this, &CookieClearer::added);
        connect(m_store, &QWebEngineCookieStore::cookieRemoved, this, &CookieClearer::removed);
        m_timeout.setSingleShot(true);
        connect(&m_timeout, &QTimer::timeout, this, [this] {
            qCWarning(lcHistory) << "the cookie store did not finish clearing; step" << int(m_step);
            end(false);
        });
        connect(&m_probing, &QTimer::timeout, this, [this] { set_probe(++m_sent); });
    }

    void start()
    {
        m_timeout.start(k_clear_timeout_ms);
        m_store->deleteAllCookies();
        set_probe(0);
    }

private:
    enum class Step { Deleting, Replacing, Deleting_again };

    void set_probe(qint64 value)
    {
        QNetworkCookie probe(m_name, QByteArray::number(value));
        probe.setPath(QStringLiteral("/"));
        m_store->setCookie(probe, k_probe_origin);
    }

    void removed(const QNetworkCookie &cookie)
    {
        if (cookie.name() == m_name)
            m_last_removed = cookie.value().toLongLong();
    }

    void added(const QNetworkCookie &cookie)
    {
        if (cookie.name() != m_name)
            return;
        const qint64 value = cookie.value().toLongLong();
        switch (m_step) {
        case Step::Deleting:
            if (value != 0)
                return;
            // The cookies are gone from the old context; now the cache.
            if (!m_profile)
                return end(false);
            m_step = Step::Replacing;
            m_profile->clearHttpCache();
            m_probing.start(k_probe_interval_ms);
            return;
        case Step::Replacing:
            if (value == 0 || m_last_removed == value - 1)
                return;
            m_probing.stop();
            m_step = Step::Deleting_again;
            m_store->deleteAllCookies();
            set_probe(k_last_probe);
            return;
        case Step::Deleting_again:
            if (value != k_last_probe)
                return;
            m_store->deleteCookie(cookie, k_probe_origin);
            end(true);
            return;
        }
    }

    void end(bool cleared)
    {
        m_timeout.stop();
        m_probing.stop();
        disconnect(m_store, nullptr, this, nullptr);
        auto done = std::move(m_done);
        deleteLater();
        if (done)
            done(cleared);
    }

    static constexpr qint64 k_last_probe = -1;
    const QUrl k_probe_origin { QStringLiteral("http://localhost/") };

    QPointer<QWebEngineProfile> m_profile;
    QWebEngineCookieStore *m_store;
    const QByteArray m_name;
    std::function<void(bool)> m_done;
    Step m_step = Step::Deleting;
    qint64 m_sent = 0;
    qint64 m_last_removed = -1;
    QTimer m_timeout;
    QTimer m_probing;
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
    QPointer<QWebEngineProfile> owner(profile);
    // Qt 6.4 has no call for the sites' own storage: it goes origin by origin, after the
    // cookies, so that no page of a cleared origin finds its old session in a cookie.
    auto *cookies = new CookieClearer(profile, [pending, owner, origins](bool cleared) mutable {
        if (!cleared || !owner)
            return pending->finish(core::fail("the site data could not be cleared"));
        auto *clearer = new OriginClearer(
            owner, std::deque<QString>(origins.begin(), origins.end()), [pending](bool cleared) {
                pending->finish(cleared ? core::Result<void> {}
                                        : core::fail("the site data could not be cleared"));
            });
        clearer->next();
    });
    cookies->start();
    return future;
}

} // namespace velok::history
