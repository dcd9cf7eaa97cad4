/*
 * Serves canned answers straight over QTcpSocket, without TestServer. A connection collects bytes
 * until the request head is complete, then the path picks the answer and the body goes out in
 * timed pieces, after which the server closes the connection. Sockets, timers and the request
 * counts are driven by the event loop of the thread that made the server, so that loop has to run.
 */
#include "fakes/http_server.h"

#include <QPointer>
#include <QTcpSocket>
#include <QTimer>

#include <memory>

namespace velok::test {

FakeHttpServer::FakeHttpServer()
{
    // Port 0 lets the system choose a free one; port() reports it afterwards.
    m_server.listen(QHostAddress::LocalHost, 0);
    connect(&m_server, &QTcpServer::newConnection, this, [this] {
        // One signal may stand for several waiting connections, so the queue is emptied.
        while (QTcpSocket *socket = m_server.nextPendingConnection())
            serve(socket);
    });
}

QString FakeHttpServer::url(const QString &path) const
{
    return QStringLiteral("http://127.0.0.1:%1%2").arg(port()).arg(path);
}

void FakeHttpServer::serve(QTcpSocket *socket)
{
    // A head may arrive over several reads; the buffer keeps the parts between them.
    auto buffer = std::make_shared<QByteArray>();
    connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
    connect(socket, &QTcpSocket::readyRead, socket, [this, socket, buffer] {
        buffer->append(socket->readAll());
        const qsizetype end = buffer->indexOf("\r\n\r\n");
        if (end < 0)
            return;
        // "GET /a?x=1 HTTP/1.1" splits into three parts and the second is the key, query included,
        // so an answer set for "/a" doesn't match it.
        const QList<QByteArray> request_line = buffer->left(buffer->indexOf("\r\n")).split(' ');
        buffer->clear();
        const QString path = request_line.size() > 1 ? QString::fromUtf8(request_line[1]) : "";
        m_requests[path] += 1;
        const Answer a = m_answers.value(path, Answer { 404, "not found", "text/plain" });
        QByteArray head = "HTTP/1.1 " + QByteArray::number(a.status) + " X\r\n";
        head += "Content-Type: " + a.content_type + "\r\nConnection: close\r\n";
        if (a.content_length)
            head += "Content-Length: " + QByteArray::number(a.body.size()) + "\r\n";
        socket->write(head + "\r\n");
        const int pieces = std::max(1, a.pieces);
        // Rounded up so no bytes are left over: 10 bytes in 3 pieces gives steps of 4, sent as 4,
        // 4 and 2.
        const qsizetype step = (a.body.size() + pieces - 1) / pieces;
        auto send = std::make_shared<std::function<void(qsizetype)>>();
        *send = [socket = QPointer<QTcpSocket>(socket), a, step, send](qsizetype offset) {
            // The client may disconnect during a pause, and the socket is then deleted; the
            // QPointer turns null.
            if (!socket)
                return;
            if (offset >= a.body.size()) {
                // Qt closes the connection only after pending data is written. An empty body gets
                // here at once.
                socket->disconnectFromHost();
                return;
            }
            socket->write(a.body.mid(offset, std::max<qsizetype>(step, 1)));
            socket->flush();
            QTimer::singleShot(a.piece_gap_ms, socket,
                [send, offset, step] { (*send)(offset + std::max<qsizetype>(step, 1)); });
        };
        (*send)(0);
    });
}

} // namespace velok::test
