#pragma once

#include <QList>
#include <QNetworkCookie>
#include <QUrl>
#include <qcoro/qcorotask.h>

namespace velok::host {
class AppHost;
class WebView;
} // namespace velok::host

namespace velok::infra {

// The native side's only access to the cookies of the web views' shared store. The blocking
// calls wait for the main thread, so they run on workers of the blocking pool (or on the main
// thread itself), never on the runtime thread.

// The web view through which the store is reached: the first tab's, else "ui"; main thread.
host::WebView *ui_webview(host::AppHost &app);

// Every cookie of the store, in store order; empty without a web view. Blocking.
QList<QNetworkCookie> ui_cookies(host::AppHost &app);
// The same on a worker of the blocking pool.
QCoro::Task<QList<QNetworkCookie>> read_webview_cookies(host::AppHost &app);

// Adds or replaces one cookie; a cookie without domain is the host-only cookie of `origin`.
// Returns once the store has taken it. Blocking.
void set_webview_cookie(host::AppHost &app, const QNetworkCookie &cookie, const QUrl &origin);

// Removes every stored variant of a cookie as the store lists it (by address, by domain and
// path, by the dotted domain, then the record itself) from every cookie store of this process;
// a cookie without domain stands for `fallback_host`. Blocking.
void delete_webview_cookie(
    host::AppHost &app, const QNetworkCookie &cookie, const QString &fallback_host);

// Returns once every store has carried out the changes asked of it before. Blocking.
void settle_cookie_stores(host::AppHost &app);

// The "access_token" and "refresh_token" cookies of the infrastructure's domain and its
// subdomains; empty while nothing is configured. Blocking.
QList<QNetworkCookie> infra_token_cookies(host::AppHost &app);

// The cookies of every cookie store of this process (the normal profile's and, where one
// exists, the private one's), in store order. Blocking.
QList<QNetworkCookie> all_store_cookies(host::AppHost &app);

} // namespace velok::infra
