#pragma once

#include <QList>
#include <QNetworkCookie>
#include <QObject>

#include <mutex>

class QWebEngineCookieStore;

namespace velok::host {

// The engine's cookie store cannot list its cookies, so this copy follows its added and removed
// signals from the moment it is made (the store replays what it already holds). Made and fed on
// the main thread; read from any thread.
class CookieMirror : public QObject
{
    Q_OBJECT
public:
    explicit CookieMirror(QWebEngineCookieStore *store, QObject *parent = nullptr);

    // Every cookie the store holds that has not expired.
    QList<QNetworkCookie> cookies() const;

private:
    void added(const QNetworkCookie &cookie);
    void removed(const QNetworkCookie &cookie);

    mutable std::mutex m_mutex;
    QList<QNetworkCookie> m_cookies;
};

} // namespace velok::host
