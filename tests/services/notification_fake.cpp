/*
 * Serves a notification client's HTTP requests and WebSockets on one port and keeps a record of
 * what arrived. TestServer owns the port and offers each upgrade first: an accepted socket is
 * handed to the WebSocket server, which is never told to listen itself, and everything else ends
 * in answer(). The public flags are read at the moment of a request, so changing them affects the
 * next one. Requests, handshakes, attempts and frames only accumulate.
 */
#include "services/notification_fake.h"

namespace velok::test {

// Names are stored in lower case and compared exactly, so the argument must be lower case too. The
// first match wins; an absent header gives an empty array.
QByteArray NotificationFake::Request::header(const QByteArray &name) const
{
    for (const auto &[n, v] : headers)
        if (n == name)
            return v;
    return {};
}

NotificationFake::NotificationFake(QByteArray access_token)
    : m_token(std::move(access_token))
    , m_ws(QStringLiteral("fake"), QWebSocketServer::NonSecureMode)
{
    // Started before the handlers are set, as the upgrade handler reads it for every attempt.
    clock.start();
    // The WebSocket takes its upgrade on the same port, the request still unread.
    m_tcp.on_upgrade([this](const TestServer::Request &r, QTcpSocket *socket) {
        if (r.header("upgrade").value_or("").toLower() != "websocket")
            return false;
        // Noted before the refusal, so that pauses between refused attempts can be measured too.
        attempts.append(clock.elapsed());
        // Returning false passes the request on to the handler below, which answers the upgrade
        // with 503.
        if (refuse_sockets)
            return false;
        m_ws.handleConnection(socket);
        return true;
    });
    m_tcp.otherwise([this](const TestServer::Request &in) {
        if (in.header("upgrade").value_or("").toLower() == "websocket")
            return TestServer::Reply::text(503, {}, {});
        Request r { in.method, in.target, {} };
        for (const net::HttpHeader &h : in.headers)
            r.headers.emplaceBack(h.name.toLower(), h.value);
        m_requests.append(r);
        return answer(r);
    });
    connect(&m_ws, &QWebSocketServer::newConnection, this, [this] {
        // One signal may stand for several waiting connections, hence the loop.
        while (QWebSocket *ws = m_ws.nextPendingConnection()) {
            handshakes.append(ws->request());
            m_sockets.append(ws);
            connect(ws, &QWebSocket::textMessageReceived, this, [this, ws](const QString &t) {
                received.append(t);
                if (t == QLatin1String("__ping__") && !silent)
                    ws->sendTextMessage(QStringLiteral("__pong__"));
            });
            // The list keeps its entry after the deletion; the QPointer in it turns null, which is
            // why the loops over the sockets test it.
            connect(ws, &QWebSocket::disconnected, ws, &QObject::deleteLater);
        }
    });
}

QByteArray NotificationFake::base() const
{
    return m_tcp.url();
}

int NotificationFake::open_sockets() const
{
    int n = 0;
    for (const QPointer<QWebSocket> &s : m_sockets)
        if (s && s->state() == QAbstractSocket::ConnectedState)
            ++n;
    return n;
}

void NotificationFake::push(const QString &text)
{
    for (const QPointer<QWebSocket> &s : m_sockets)
        if (s)
            s->sendTextMessage(text);
}

void NotificationFake::drop_sockets()
{
    // Cuts the connection without a closing handshake, as a lost network would.
    for (const QPointer<QWebSocket> &s : m_sockets)
        if (s)
            s->abort();
}

QList<NotificationFake::Request> NotificationFake::requests(
    const QByteArray &method, const QByteArray &prefix) const
{
    QList<Request> out;
    for (const Request &r : m_requests)
        if (r.method == method && r.target.startsWith(prefix))
            out.append(r);
    return out;
}

TestServer::Reply NotificationFake::answer(const Request &r)
{
    int status = 200;
    QByteArray body = "{}";
    QByteArray type = "application/json";
    // Must come before the general "/__pwa/" branch below, which would otherwise answer the
    // sign-in with the dashboard and set no cookies.
    if (r.target.startsWith("/__pwa/signin")) {
        // As a sign-on does: the tokens come with a redirect to the dashboard, so reloading the
        // tab (a sign-out does) does not sign the user in again.
        TestServer::Reply reply = TestServer::Reply::redirect(302, "/__pwa/");
        reply.headers.append(std::pair<QByteArray, QByteArray>(
            "Set-Cookie", "access_token=" + m_token + "; Path=/"));
        reply.headers.append(
            std::pair<QByteArray, QByteArray>("Set-Cookie", "refresh_token=R1; Path=/; HttpOnly"));
        return reply;
    } else if (r.method == "GET" && r.target.startsWith("/__notification/users/me/notifications")
        && !list_location.isEmpty()) {
        return TestServer::Reply::redirect(302, list_location);
    } else if (r.method == "GET" && r.target.startsWith("/__notification/users/me/notifications")) {
        body = QByteArray::fromStdString(list.dump());
    } else if (r.method == "PUT"
        && r.target.startsWith("/__notification/users/me/notifications/")) {
        body = "{}";
    } else if (r.target.startsWith("/__pwa/")) {
        body = "<!doctype html><title>Dashboard</title>";
        type = "text/html";
    } else {
        status = 404;
    }
    return TestServer::Reply::text(status, type, body);
}

} // namespace velok::test
