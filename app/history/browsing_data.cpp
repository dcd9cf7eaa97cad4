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

#include "core/json.h"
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

// What the engine's deletion of an origin covers; the cookies go for the whole profile first.
const QString k_storage_types
    = QStringLiteral("local_storage,indexeddb,cache_storage,service_workers,file_systems,websql");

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

// A page that hands the console lines that start with `prefix` to `heard`.
class ListeningPage : public QWebEnginePage
{
public:
    ListeningPage(QWebEngineProfile *profile, QString prefix, QObject *parent,
        std::function<void(const QString &)> heard)
        : QWebEnginePage(profile, parent)
        , m_prefix(std::move(prefix))
        , m_heard(std::move(heard))
    { }

protected:
    void javaScriptConsoleMessage(
        JavaScriptConsoleMessageLevel, const QString &message, int, const QString &) override
    {
        if (message.startsWith(m_prefix))
            m_heard(message.mid(m_prefix.size()));
    }

private:
    QString m_prefix;
    std::function<void(const QString &)> m_heard;
};

// Has the engine delete the storage of the origins, one after another, through the developer
// tools of a blank page that no view shows. The engine works on the origin's stores themselves
// (pages of the origin that are open find their local storage empty) and answers once it is done.
//
// A page of the origin cannot do this reliably. A document made from text with the origin as its
// base address is now and then bound to a local storage area of its own: it finds the area
// empty, and what it writes or clears there no other page of the origin ever sees.
class OriginClearer : public QObject
{
public:
    OriginClearer(
        QWebEngineProfile *profile, std::deque<QString> origins, std::function<void(bool)> done)
        : QObject(profile)
        , m_origins(std::move(origins))
        , m_done(std::move(done))
        , m_mark(QStringLiteral("velok-storage-%1 ")
                     .arg(QRandomGenerator::global()->generate64(), 0, 16))
    {
        m_inspected = new QWebEnginePage(profile, this);
        m_tools = new ListeningPage(
            profile, m_mark, this, [this](const QString &line) { answered(line); });
        m_timer.setSingleShot(true);
        connect(&m_timer, &QTimer::timeout, this, &OriginClearer::timed_out);
        connect(m_inspected, &QWebEnginePage::loadFinished, this, [this](bool ok) {
            disconnect(m_inspected, &QWebEnginePage::loadFinished, this, nullptr);
            if (!ok)
                return give_up("the blank page did not load");
            m_inspected->setDevToolsPage(m_tools);
        });
        connect(m_tools, &QWebEnginePage::loadFinished, this, [this](bool ok) {
            disconnect(m_tools, &QWebEnginePage::loadFinished, this, nullptr);
            if (!ok)
                return give_up("the developer tools did not load");
            m_tools->runJavaScript(hook_script());
            next();
        });
    }

    void start()
    {
        if (m_origins.empty())
            return finish();
        m_timer.start(k_tools_timeout_ms);
        m_inspected->setHtml(QStringLiteral("<!doctype html>"));
    }

private:
    // Clear of the ids the developer tools' own front end gives its messages.
    static constexpr int k_first_id = 1000000000;
    static constexpr int k_tries = 3;
    // The developer tools' front end is large and loads slowly on a busy machine.
    static constexpr int k_tools_timeout_ms = 30000;

    // Sends each request to the engine and passes its answer on as a console line; the front
    // end's own messages and answers go where they went before.
    QString hook_script() const
    {
        return QStringLiteral(R"js((() => {
  const api = window.DevToolsAPI, mark = %1, first = %2, types = %3;
  const dispatch = api.dispatchMessage, ack = api.embedderMessageAck;
  api.dispatchMessage = function (text) {
    let reply = null;
    try { reply = JSON.parse(text); } catch (e) {}
    if (!reply || typeof reply.id !== 'number' || reply.id < first)
      return dispatch.apply(this, arguments);
    console.log(mark + reply.id + ' ' + (reply.error ? 'error ' + reply.error.message : 'ok'));
  };
  api.embedderMessageAck = function (id) {
    if (id < first)
      return ack.apply(this, arguments);
  };
  window.__velokClearOrigin = (id, origin) => DevToolsHost.sendMessageToEmbedder(JSON.stringify({
    id, method: 'dispatchProtocolMessage', params: [JSON.stringify({
      id, method: 'Storage.clearDataForOrigin', params: { origin, storageTypes: types } })] }));
})())js")
            .arg(js_string(m_mark))
            .arg(k_first_id)
            .arg(js_string(k_storage_types));
    }

    static QString js_string(const QString &text)
    {
        return QString::fromStdString(json(text.toStdString()).dump());
    }

    void next()
    {
        if (m_origins.empty())
            return finish();
        m_current = m_origins.front();
        m_origins.pop_front();
        m_tries = 0;
        m_first_of_origin = k_first_id + m_sent;
        send();
    }

    void send()
    {
        ++m_tries;
        const int id = k_first_id + m_sent++;
        m_timer.start(k_origin_timeout_ms);
        m_tools->runJavaScript(
            QStringLiteral("window.__velokClearOrigin(%1, %2)").arg(id).arg(js_string(m_current)));
    }

    void answered(const QString &line)
    {
        const qsizetype space = line.indexOf(u' ');
        // A late answer to an earlier try for the same origin counts as well.
        if (m_current.isEmpty() || line.left(space).toInt() < m_first_of_origin)
            return;
        m_answered = true;
        const QString answer = line.mid(space + 1);
        if (answer != QLatin1String("ok")) {
            qCWarning(lcHistory).noquote()
                << "site data of" << m_current << "not cleared:" << answer;
            m_failed = true;
        }
        next();
    }

    void timed_out()
    {
        if (m_current.isEmpty())
            return give_up("the developer tools did not start");
        // A request sent before the tools were connected to the page goes unanswered.
        if (m_tries < k_tries)
            return send();
        if (!m_answered)
            return give_up("the developer tools did not answer");
        qCWarning(lcHistory).noquote() << "site data of" << m_current << "did not answer";
        m_failed = true;
        next();
    }

    void give_up(const char *why)
    {
        qCWarning(lcHistory) << "site data not cleared:" << why;
        m_failed = true;
        m_origins.clear();
        finish();
    }

    void finish()
    {
        m_timer.stop();
        m_current.clear();
        // The pages may be the ones whose signal got us here: they go once that is done.
        disconnect(m_inspected, nullptr, this, nullptr);
        disconnect(m_tools, nullptr, this, nullptr);
        auto done = std::move(m_done);
        const bool cleared = !m_failed;
        deleteLater();
        if (done)
            done(cleared);
    }

    QWebEnginePage *m_inspected = nullptr;
    ListeningPage *m_tools = nullptr;
    std::deque<QString> m_origins;
    std::function<void(bool)> m_done;
    const QString m_mark;
    QString m_current;
    QTimer m_timer;
    int m_first_of_origin = 0;
    int m_sent = 0;
    int m_tries = 0;
    bool m_answered = false;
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
        clearer->start();
    });
    cookies->start();
    return future;
}

} // namespace velok::history
