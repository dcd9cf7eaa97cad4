/*
 * Reads, changes and waits on the cookies of the web engine's stores, from the main thread or from
 * a worker. Reads take the lists that the application's cookie mirrors hold for a profile; changes
 * go to a profile's QWebEngineCookieStore, which only queues them. Work on views and profiles
 * passes through on_main_blocking, so a worker blocks while the main thread does it. Because a
 * queued change reports no end, set_webview_cookie finishes with settle_cookie_stores, while after
 * delete_webview_cookie that wait is left to the caller.
 */
#include "infra/cookie_store.h"

#include <QDateTime>
#include <QRandomGenerator>
#include <QTimer>
#include <QWebEngineCookieStore>
#include <QWebEngineProfile>
#include <QtConcurrent/QtConcurrentRun>
#include <qcoro/qcorofuture.h>

#include <chrono>
#include <future>
#include <memory>

#include "host/app_host.h"
#include "host/cookie_mirror.h"
#include "host/runtime.h"
#include "host/webview.h"
#include "infra/infra_state.h"
#include "infra/session_rules.h"
#include "kernel/app_state.h"
#include "kernel/webview_setup.h"
#include "tabs/tab_engine.h"

namespace velok::infra {

namespace {

using namespace std::chrono_literals;

// Runs `fn` on the main thread and waits for it; inline when already there. A main thread that
// does not answer in time (the program is ending) gives the default value.
template <class F> auto on_main_blocking(F fn, std::chrono::milliseconds limit = 10s)
{
    using R = std::invoke_result_t<F>;
    // Posting to its own queue and then waiting would stall the main thread until the limit, so
    // there the call is direct.
    if (host::is_main_thread())
        return fn();
    // Shared with the posted closure, which may run after the caller has given up; its set_value
    // then still finds a living promise.
    auto promise = std::make_shared<std::promise<R>>();
    std::future<R> future = promise->get_future();
    host::post_to_main([promise, fn = std::move(fn)]() mutable {
        if constexpr (std::is_void_v<R>) {
            fn();
            promise->set_value();
        } else {
            promise->set_value(fn());
        }
    });
    if (future.wait_for(limit) != std::future_status::ready) {
        if constexpr (!std::is_void_v<R>)
            return R {};
        else
            return;
    }
    return future.get();
}

QWebEngineProfile *store_profile(host::AppHost &app)
{
    host::WebView *view = ui_webview(app);
    return view ? view->page()->profile() : nullptr;
}

QList<QNetworkCookie> mirror_cookies(host::AppHost &app, QWebEngineProfile *profile)
{
    if (!profile)
        return {};
    // The off-the-record flag picks between the private and the normal profile's mirror; a missing
    // mirror counts as an empty store.
    host::CookieMirror *mirror = app.cookies(profile->isOffTheRecord());
    return mirror ? mirror->cookies() : QList<QNetworkCookie>();
}

QString without_leading_dots(QString domain)
{
    while (domain.startsWith(u'.'))
        domain.remove(0, 1);
    return domain;
}

} // namespace

host::WebView *ui_webview(host::AppHost &app)
{
    tabs::ViewHandle first;
    // The table lock lasts only for this block: the handle is copied out, and engine_view runs
    // after the release.
    if (auto &tabs = app.state<kernel::AppState>().tabs) {
        auto t = tabs->table.lock();
        if (!t->order.empty())
            if (auto it = t->tabs.find(t->order.front()); it != t->tabs.end())
                first = it->second.webview;
    }
    if (host::WebView *view = tabs::engine_view(first))
        return view;
    return app.webview(QStringLiteral("ui"));
}

QList<QNetworkCookie> ui_cookies(host::AppHost &app)
{
    return on_main_blocking([&app] { return mirror_cookies(app, store_profile(app)); });
}

QCoro::Task<QList<QNetworkCookie>> read_webview_cookies(host::AppHost &app)
{
    host::AppHost *a = &app;
    // ui_cookies blocks until the main thread answers, so a pool thread does the waiting while the
    // coroutine is merely suspended.
    QFuture<QList<QNetworkCookie>> read = QtConcurrent::run([a] { return ui_cookies(*a); });
    co_return co_await read;
}

QList<QNetworkCookie> all_store_cookies(host::AppHost &app)
{
    return on_main_blocking([&app] {
        // Stores are appended one after another without merging, so a cookie held by two of them
        // appears twice.
        QList<QNetworkCookie> all;
        for (QWebEngineProfile *profile : app.profiles())
            all += mirror_cookies(app, profile);
        return all;
    });
}

QList<QNetworkCookie> infra_token_cookies(host::AppHost &app)
{
    const std::string host = configured_host(app);
    if (host.empty())
        return {};
    // A temporary configuration with just the host filled in, so all cookies are judged against
    // one host even if the configuration changes during the loop.
    InfraConfig config;
    config.host = host;
    QList<QNetworkCookie> tokens;
    for (const QNetworkCookie &c : ui_cookies(app)) {
        const std::string domain = bare_cookie_domain(c);
        if ((c.name() == "access_token" || c.name() == "refresh_token") && !domain.empty()
            && is_infra_host(config, domain))
            tokens.append(c);
    }
    return tokens;
}

void set_webview_cookie(host::AppHost &app, const QNetworkCookie &cookie, const QUrl &origin)
{
    on_main_blocking([&app, cookie, origin] {
        if (QWebEngineProfile *profile = store_profile(app))
            profile->cookieStore()->setCookie(cookie, origin);
    });
    // setCookie returns before the store has the cookie; without this wait a read right after
    // could miss it.
    settle_cookie_stores(app);
}

void delete_webview_cookie(
    host::AppHost &app, const QNetworkCookie &cookie, const QString &fallback_host)
{
    // ".example.org" becomes "example.org", the form the https origin below needs; the record
    // itself keeps its dotted domain.
    const QString domain
        = without_leading_dots(cookie.domain().isEmpty() ? fallback_host : cookie.domain());
    const QString path = cookie.path().isEmpty() ? QStringLiteral("/") : cookie.path();
    host::WebView *view = on_main_blocking([&app] { return ui_webview(app); });
    if (view)
        kernel::purge_cookie(view, QString::fromUtf8(cookie.name()), domain, path);
    // The engine deletes a cookie only when the value matches too, so the record goes as the
    // store holds it; an expired copy then replaces whatever value it has taken meanwhile. A
    // domain without a leading dot is a host-only cookie, named by the address alone.
    QNetworkCookie stored = cookie;
    if (!stored.domain().startsWith(u'.'))
        stored.setDomain(QString());
    stored.setPath(path);
    QNetworkCookie expired(cookie.name(), QByteArray());
    expired.setDomain(stored.domain());
    expired.setPath(path);
    expired.setSecure(cookie.isSecure());
    expired.setHttpOnly(cookie.isHttpOnly());
    expired.setExpirationDate(QDateTime::fromSecsSinceEpoch(0, Qt::UTC));
    // Each store gets the delete first and the expired copy second, and works in that order. The
    // https origin lets cookies marked secure be replaced as well.
    on_main_blocking([&app, stored, expired, domain] {
        const QUrl origin(QStringLiteral("https://") + domain + QStringLiteral("/"));
        for (QWebEngineProfile *profile : app.profiles()) {
            profile->cookieStore()->deleteCookie(stored, origin);
            profile->cookieStore()->setCookie(expired, origin);
        }
    });
}

void settle_cookie_stores(host::AppHost &app)
{
    // Qt 6.4 reports the end of no store request. A store carries out its requests in order,
    // so a marker cookie set now shows up only once the earlier ones are done.
    const QList<QWebEngineProfile *> profiles = on_main_blocking([&app] { return app.profiles(); });
    for (QWebEngineProfile *profile : profiles) {
        auto done = std::make_shared<std::promise<void>>();
        std::future<void> finished = done->get_future();
        on_main_blocking([profile, done] {
            QWebEngineCookieStore *store = profile->cookieStore();
            const QByteArray name
                = "velok-sync-" + QByteArray::number(QRandomGenerator::global()->generate64(), 16);
            const QUrl origin(QStringLiteral("http://localhost/"));
            auto once = std::make_shared<bool>(false);
            // The marker's arrival and the timer can both get here, and a second set_value would
            // throw. Both run on the store's thread, so a plain bool is enough.
            auto finish = [done, once] {
                if (!std::exchange(*once, true))
                    done->set_value();
            };
            // Shared because the connection exists only after the lambda that has to cut it was
            // built.
            auto link = std::make_shared<QMetaObject::Connection>();
            *link = QObject::connect(store, &QWebEngineCookieStore::cookieAdded, store,
                [store, name, origin, finish, link](const QNetworkCookie &c) {
                    if (c.name() != name)
                        return;
                    QObject::disconnect(*link);
                    store->deleteCookie(c, origin);
                    finish();
                });
            QNetworkCookie marker(name, "1");
            marker.setPath(QStringLiteral("/"));
            store->setCookie(marker, origin);
            // Ends the wait after 3 s when the marker is not reported. After a normal end it still
            // fires, but the disconnect and finish then change nothing.
            QTimer::singleShot(3000, store, [finish, link] {
                QObject::disconnect(*link);
                finish();
            });
        });
        if (host::is_main_thread())
            continue; // the main thread cannot wait for its own queue
        // Longer than the 3 s timer, so this limit counts only when the main thread is too busy to
        // run either callback. Profiles are settled one by one, so their waits add up.
        finished.wait_for(5s);
    }
}

} // namespace velok::infra
