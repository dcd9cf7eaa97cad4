#pragma once

#include <QElapsedTimer>
#include <QList>
#include <QNetworkRequest>
#include <QPointer>
#include <QStringList>
#include <QWebSocket>
#include <QWebSocketServer>

#include "core/json.h"
#include "fakes/test_server.h"

namespace velok::test {

// A loopback notification service in the self-test address form: the REST list and mark-read
// under "/__notification/", its WebSocket at "/__notification/" on the same port, and a
// sign-in at "/__pwa/signin" that sets the two token cookies on its way to the dashboard. A layer
// on TestServer. Lives on the main thread.
class NotificationFake : public QObject
{
    Q_OBJECT
public:
    struct Request
    {
        QByteArray method;
        QByteArray target; // path and query
        QList<std::pair<QByteArray, QByteArray>> headers; // names in lower case, in order
        QByteArray header(const QByteArray &name) const;
    };

    explicit NotificationFake(QByteArray access_token);
    QByteArray base() const;

    json list = json::object(); // the answer of the list
    bool refuse_sockets = false; // upgrades get a 503
    bool silent = false; // the keep-alive is not answered
    QByteArray list_location; // when set, the list answers with a 302 to it

    QList<Request> requests(const QByteArray &method, const QByteArray &prefix) const;
    QList<QNetworkRequest> handshakes;
    QList<qint64> attempts; // ms on `clock` of every upgrade request, refused ones included
    QStringList received; // text frames from the listener
    int open_sockets() const;
    void push(const QString &text);
    void drop_sockets();
    QElapsedTimer clock;

private:
    TestServer::Reply answer(const Request &r);

    QByteArray m_token;
    TestServer m_tcp;
    QWebSocketServer m_ws;
    QList<Request> m_requests;
    QList<QPointer<QWebSocket>> m_sockets;
};

} // namespace velok::test
