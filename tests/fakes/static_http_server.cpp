#include "fakes/static_http_server.h"

#include <QPointer>
#include <QTcpSocket>
#include <QTimer>

#include <algorithm>
#include <functional>
#include <memory>

namespace velok::test {

StaticHttpServer::StaticHttpServer()
{
    m_server.listen(QHostAddress::LocalHost, 0);
    connect(&m_server, &QTcpServer::newConnection, this, [this] {
        while (QTcpSocket *socket = m_server.nextPendingConnection())
            serve(socket);
    });
}

QByteArray StaticHttpServer::url(const QByteArray &path, const QByteArray &host) const
{
    return "http://" + host + ":" + QByteArray::number(port()) + path;
}

int StaticHttpServer::count(const QByteArray &path) const
{
    int n = 0;
    for (const Request &r : m_requests)
        n += r.path == path;
    return n;
}

void StaticHttpServer::serve(QTcpSocket *socket)
{
    auto *buffer = new QByteArray;
    connect(socket, &QTcpSocket::disconnected, socket, [socket, buffer] {
        delete buffer;
        socket->deleteLater();
    });
    connect(socket, &QTcpSocket::readyRead, socket, [this, socket, buffer] {
        *buffer += socket->readAll();
        const qsizetype end = buffer->indexOf("\r\n\r\n");
        if (end < 0)
            return;
        const QList<QByteArray> lines = buffer->left(end).split('\n');
        buffer->clear();
        Request request;
        const QList<QByteArray> first = lines.value(0).trimmed().split(' ');
        request.path = first.value(1).split('?').value(0);
        for (qsizetype i = 1; i < lines.size(); ++i) {
            const qsizetype colon = lines[i].indexOf(':');
            if (colon > 0)
                request.headers[lines[i].left(colon).trimmed().toLower()]
                    = lines[i].mid(colon + 1).trimmed();
        }
        m_requests.append(request);
        const Response r = m_responses.value(request.path, Response { 404, "text/plain", "nope" });
        QByteArray out = "HTTP/1.1 " + QByteArray::number(r.status) + " X\r\n";
        if (!r.content_type.isEmpty())
            out += "Content-Type: " + r.content_type + "\r\n";
        if (!r.location.isEmpty())
            out += "Location: " + r.location + "\r\n";
        if (r.content_length)
            out += "Content-Length: " + QByteArray::number(r.body.size()) + "\r\n";
        socket->write(out + "Cache-Control: no-store\r\nConnection: close\r\n\r\n");
        send_body(socket, r);
    });
}

void StaticHttpServer::send_body(QTcpSocket *socket, const Response &r)
{
    const qsizetype step
        = std::max<qsizetype>(1, (r.body.size() + r.pieces - 1) / std::max(1, r.pieces));
    auto send = std::make_shared<std::function<void(qsizetype)>>();
    *send = [socket = QPointer<QTcpSocket>(socket), r, step, send](qsizetype offset) {
        if (!socket)
            return;
        if (offset >= r.body.size()) {
            socket->disconnectFromHost();
            *send = nullptr; // ends the cycle of the function holding itself
            return;
        }
        socket->write(r.body.mid(offset, step));
        socket->flush();
        QTimer::singleShot(
            r.piece_gap_ms, socket, [send, offset, step] { (*send)(offset + step); });
    };
    (*send)(0);
}

} // namespace velok::test
