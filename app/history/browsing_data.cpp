#include "history/browsing_data.h"

#include <QNetworkCookie>
#include <QPromise>
#include <QRandomGenerator>
#include <QTimer>
#include <QWebEngineCookieStore>
#include <QWebEngineProfile>

#include <memory>

namespace velok::history {

namespace {

constexpr int k_clear_timeout_ms = 10000;

struct Pending
{
    QPromise<core::Result<void>> promise;
    bool done = false;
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

} // namespace

QFuture<core::Result<void>> clear_site_data(QWebEngineProfile *profile)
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
    pending->added = QObject::connect(cookies, &QWebEngineCookieStore::cookieAdded, cookies,
        [pending, cookies, name, origin](const QNetworkCookie &cookie) {
            if (cookie.name() != name)
                return;
            cookies->deleteCookie(cookie, origin);
            pending->finish({});
        });
    cookies->setCookie(marker, origin);
    QTimer::singleShot(k_clear_timeout_ms, cookies,
        [pending] { pending->finish(core::fail("the site data could not be cleared")); });
    return future;
}

} // namespace velok::history
