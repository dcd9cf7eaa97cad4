#include "host/cookie_mirror.h"

#include <QDateTime>
#include <QWebEngineCookieStore>

namespace velok::host {

CookieMirror::CookieMirror(QWebEngineCookieStore *store, QObject *parent)
    : QObject(parent)
{
    connect(store, &QWebEngineCookieStore::cookieAdded, this, &CookieMirror::added);
    connect(store, &QWebEngineCookieStore::cookieRemoved, this, &CookieMirror::removed);
    store->loadAllCookies();
}

QList<QNetworkCookie> CookieMirror::cookies() const
{
    const QDateTime now = QDateTime::currentDateTimeUtc();
    std::lock_guard lock(m_mutex);
    QList<QNetworkCookie> live;
    for (const auto &cookie : m_cookies)
        // The store reports an expiry only when the cookie is next touched.
        if (cookie.isSessionCookie() || cookie.expirationDate() > now)
            live.append(cookie);
    return live;
}

void CookieMirror::added(const QNetworkCookie &cookie)
{
    std::lock_guard lock(m_mutex);
    // A cookie that replaces one with the same name, domain and path takes its place.
    for (auto &known : m_cookies) {
        if (known.hasSameIdentifier(cookie)) {
            known = cookie;
            return;
        }
    }
    m_cookies.append(cookie);
}

void CookieMirror::removed(const QNetworkCookie &cookie)
{
    std::lock_guard lock(m_mutex);
    m_cookies.removeIf(
        [&](const QNetworkCookie &known) { return known.hasSameIdentifier(cookie); });
}

} // namespace velok::host
