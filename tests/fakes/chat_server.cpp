#include "fakes/chat_server.h"

#include <QPointer>
#include <QTcpSocket>
#include <QTimer>

#include <memory>

namespace velok::test {

ChatServer::ChatServer()
{
    m_clock.start();
    m_server.listen(QHostAddress::LocalHost, 0);
    connect(&m_server, &QTcpServer::newConnection, this, [this] {
        while (QTcpSocket *socket = m_server.nextPendingConnection())
            serve(socket);
    });
}

ChatServer::~ChatServer()
{
    close();
}

ChatServer::Reply ChatServer::events(const QList<QByteArray> &data, int gap_ms)
{
    Reply r;
    for (const QByteArray &d : data)
        r.pieces.append({ "data: " + d + "\n\n", gap_ms });
    return r;
}

ChatServer::Reply ChatServer::json_reply(int status, const QByteArray &body)
{
    Reply r;
    r.status = status;
    r.content_type = "application/json";
    r.chunked = false;
    r.pieces.append({ body, 0 });
    return r;
}

ChatServer::Reply ChatServer::redirect(int status, const QByteArray &location)
{
    Reply r;
    r.status = status;
    r.content_type = "text/plain";
    r.chunked = false;
    r.headers.append({ "Location", location });
    return r;
}

QByteArray ChatServer::url(const QByteArray &path) const
{
    return "http://127.0.0.1:" + QByteArray::number(port()) + path;
}

void ChatServer::release_heads()
{
    const auto held = std::move(m_held);
    m_held.clear();
    for (const auto &send : held)
        send();
}

void ChatServer::close()
{
    m_server.close();
    for (QTcpSocket *socket : findChildren<QTcpSocket *>())
        socket->abort();
}

void ChatServer::serve(QTcpSocket *socket)
{
    socket->setParent(this);
    auto buffer = std::make_shared<QByteArray>();
    connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
    connect(socket, &QTcpSocket::readyRead, this, [this, socket, buffer] {
        *buffer += socket->readAll();
        const qsizetype end = buffer->indexOf("\r\n\r\n");
        if (end < 0)
            return;
        Request request;
        const QList<QByteArray> lines = buffer->left(end).split('\n');
        const QList<QByteArray> first = lines.value(0).trimmed().split(' ');
        request.method = first.value(0);
        request.path = first.value(1).split('?').value(0);
        for (qsizetype i = 1; i < lines.size(); ++i) {
            const qsizetype colon = lines[i].indexOf(':');
            if (colon > 0)
                request.headers[lines[i].left(colon).trimmed().toLower()]
                    = lines[i].mid(colon + 1).trimmed();
        }
        const qsizetype length = request.headers.value("content-length", "0").toLongLong();
        if (buffer->size() - (end + 4) < length)
            return; // the body is still coming
        request.body = buffer->mid(end + 4, length);
        buffer->clear();
        m_requests.append(request);
        m_request_times.append(m_clock.nsecsElapsed());
        const Reply reply = m_replies.value(request.path, json_reply(404, "{}"));
        if (reply.hold_head) {
            QPointer<QTcpSocket> guard(socket);
            m_held.append([this, guard, reply] {
                if (guard)
                    answer(guard, reply);
            });
            return;
        }
        answer(socket, reply);
    });
}

void ChatServer::answer(QTcpSocket *socket, const Reply &reply)
{
    QByteArray head = "HTTP/1.1 " + QByteArray::number(reply.status) + " Scripted\r\n";
    if (!reply.content_type.isEmpty())
        head += "Content-Type: " + reply.content_type + "\r\n";
    for (const auto &[name, value] : reply.headers)
        head += name + ": " + value + "\r\n";
    if (reply.chunked) {
        head += "Transfer-Encoding: chunked\r\n";
    } else {
        qsizetype total = 0;
        for (const Piece &p : reply.pieces)
            total += p.bytes.size();
        head += "Content-Length: " + QByteArray::number(total) + "\r\n";
    }
    socket->write(head + "Cache-Control: no-store\r\nConnection: close\r\n\r\n");
    socket->flush();
    send_pieces(socket, reply, 0);
}

void ChatServer::send_pieces(QTcpSocket *socket, const Reply &reply, int index)
{
    if (index >= reply.pieces.size()) {
        if (reply.drop) {
            socket->abort();
            return;
        }
        if (reply.chunked)
            socket->write("0\r\n\r\n");
        socket->disconnectFromHost();
        return;
    }
    const Piece &piece = reply.pieces[index];
    QPointer<QTcpSocket> guard(socket);
    auto send = [this, guard, reply, index] {
        if (!guard)
            return;
        const QByteArray &bytes = reply.pieces[index].bytes;
        if (reply.chunked)
            guard->write(QByteArray::number(bytes.size(), 16) + "\r\n" + bytes + "\r\n");
        else
            guard->write(bytes);
        guard->flush();
        m_piece_times.append(m_clock.nsecsElapsed());
        emit pieceSent(index);
        send_pieces(guard, reply, index + 1);
    };
    if (piece.delay_ms <= 0)
        send();
    else
        QTimer::singleShot(piece.delay_ms, socket, send);
}

} // namespace velok::test
