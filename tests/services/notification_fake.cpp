#include "services/notification_fake.h"

#include <QTcpSocket>

namespace velok::test {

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
    clock.start();
    m_tcp.listen(QHostAddress::LocalHost, 0);
    connect(&m_tcp, &QTcpServer::newConnection, this, [this] {
        while (QTcpSocket *s = m_tcp.nextPendingConnection())
            serve(s);
    });
    connect(&m_ws, &QWebSocketServer::newConnection, this, [this] {
        while (QWebSocket *ws = m_ws.nextPendingConnection()) {
            handshakes.append(ws->request());
            m_sockets.append(ws);
            connect(ws, &QWebSocket::textMessageReceived, this, [this, ws](const QString &t) {
                received.append(t);
                if (t == QLatin1String("__ping__") && !silent)
                    ws->sendTextMessage(QStringLiteral("__pong__"));
            });
            connect(ws, &QWebSocket::disconnected, ws, &QObject::deleteLater);
        }
    });
}

QByteArray NotificationFake::base() const
{
    return "http://127.0.0.1:" + QByteArray::number(m_tcp.serverPort());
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

void NotificationFake::serve(QTcpSocket *socket)
{
    connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
    connect(socket, &QTcpSocket::readyRead, this, [this, socket] {
        const QByteArray head = socket->peek(socket->bytesAvailable());
        const qsizetype end = head.indexOf("\r\n\r\n");
        if (end < 0)
            return;
        Request r;
        const QList<QByteArray> lines = head.left(end).split('\n');
        const QList<QByteArray> first = lines.value(0).trimmed().split(' ');
        r.method = first.value(0);
        r.target = first.value(1);
        for (qsizetype i = 1; i < lines.size(); ++i) {
            const qsizetype colon = lines[i].indexOf(':');
            if (colon > 0)
                r.headers.append({ lines[i].left(colon).trimmed().toLower(),
                    lines[i].mid(colon + 1).trimmed() });
        }
        if (r.header("upgrade").toLower() == "websocket") {
            attempts.append(clock.elapsed());
            if (refuse_sockets) {
                socket->readAll();
                socket->write("HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\n"
                              "Connection: close\r\n\r\n");
                socket->disconnectFromHost();
                return;
            }
            disconnect(socket, &QTcpSocket::readyRead, this, nullptr);
            m_ws.handleConnection(socket);
            return;
        }
        socket->read(end + 4);
        m_requests.append(r);
        answer(socket, r);
    });
}

void NotificationFake::answer(QTcpSocket *socket, const Request &r)
{
    QByteArray status = "200 OK";
    QByteArray extra;
    QByteArray body = "{}";
    QByteArray type = "application/json";
    if (r.target.startsWith("/__pwa/signin")) {
        extra = "Set-Cookie: access_token=" + m_token
            + "; Path=/\r\n"
              "Set-Cookie: refresh_token=R1; Path=/; HttpOnly\r\n";
        body = "<!doctype html><title>Signed in</title>";
        type = "text/html";
    } else if (r.method == "GET" && r.target.startsWith("/__notification/users/me/notifications")) {
        body = QByteArray::fromStdString(list.dump());
    } else if (r.method == "PUT"
        && r.target.startsWith("/__notification/users/me/notifications/")) {
        body = "{}";
    } else if (r.target.startsWith("/__pwa/")) {
        body = "<!doctype html><title>Dashboard</title>";
        type = "text/html";
    } else {
        status = "404 Not Found";
    }
    socket->write("HTTP/1.1 " + status + "\r\nContent-Type: " + type + "\r\n" + extra
        + "Content-Length: " + QByteArray::number(body.size()) + "\r\nConnection: close\r\n\r\n"
        + body);
    socket->disconnectFromHost();
}

} // namespace velok::test
