/*
 * Holds HTML pages by path and answers from the first line of a request alone, whatever its method
 * or headers. Each new socket is wired to serve, which counts the path, writes one complete
 * response and closes.
 */
#include "page_server.h"

#include <QTcpSocket>

namespace velok::test {

PageServer::PageServer()
{
    m_server.listen(QHostAddress::LocalHost, 0);
    connect(&m_server, &QTcpServer::newConnection, this, [this] {
        while (QTcpSocket *s = m_server.nextPendingConnection()) {
            connect(s, &QTcpSocket::readyRead, this, [this, s] { serve(s); });
            connect(s, &QTcpSocket::disconnected, s, &QObject::deleteLater);
        }
    });
}

QString PageServer::url(const QString &path) const
{
    return QStringLiteral("http://127.0.0.1:%1%2").arg(m_server.serverPort()).arg(path);
}

void PageServer::serve(QTcpSocket *socket)
{
    // The request line may arrive in parts; until it is whole nothing is consumed, and the next
    // readyRead tries again.
    if (!socket->canReadLine())
        return;
    const QList<QByteArray> request = socket->readLine().trimmed().split(' ');
    socket->readAll();
    // "/a?x=1" is looked up and counted as "/a". A line with fewer than two words gives an empty
    // path.
    const QString path
        = request.size() > 1 ? QString::fromLatin1(request[1]).section(u'?', 0, 0) : QString();
    // Counted before the lookup, so requests that end in a 404 count too.
    m_count[path] += 1;
    const bool found = m_pages.contains(path);
    const QByteArray body = found ? m_pages.value(path) : QByteArray("not found");
    QByteArray head = found ? "HTTP/1.1 200 OK\r\n" : "HTTP/1.1 404 Not Found\r\n";
    head += "Content-Type: text/html; charset=utf-8\r\nCache-Control: no-store\r\n";
    head += "Content-Length: " + QByteArray::number(body.size()) + "\r\nConnection: close\r\n\r\n";
    socket->write(head + body);
    socket->disconnectFromHost();
}

} // namespace velok::test
