#include "fakes/http_fake.h"

#include <QPointer>
#include <QTcpSocket>
#include <QTimer>

#include <memory>

namespace velok::test {

QByteArray HttpFake::Request::header(const QByteArray &name) const
{
    for (const auto &[key, value] : headers)
        if (key == name)
            return value;
    return {};
}

bool HttpFake::Request::has_header(const QByteArray &name) const
{
    for (const auto &[key, value] : headers)
        if (key == name)
            return true;
    return false;
}

HttpFake::HttpFake()
{
    m_server.listen(QHostAddress::LocalHost, 0);
    connect(&m_server, &QTcpServer::newConnection, this, [this] {
        while (QTcpSocket *socket = m_server.nextPendingConnection())
            serve(socket);
    });
}

void HttpFake::on(const QByteArray &path, Handler handler)
{
    for (auto &[known, h] : m_handlers)
        if (known == path) {
            h = std::move(handler);
            return;
        }
    m_handlers.append({ path, std::move(handler) });
}

QByteArray HttpFake::base() const
{
    return "http://127.0.0.1:" + QByteArray::number(port());
}

QList<HttpFake::Request> HttpFake::requests(const QByteArray &path) const
{
    QList<Request> out;
    for (const Request &r : m_requests)
        if (r.path == path)
            out.append(r);
    return out;
}

void HttpFake::serve(QTcpSocket *socket)
{
    auto buffer = std::make_shared<QByteArray>();
    connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
    connect(socket, &QTcpSocket::readyRead, socket, [this, socket, buffer] {
        *buffer += socket->readAll();
        for (;;) {
            const qsizetype end = buffer->indexOf("\r\n\r\n");
            if (end < 0)
                return;
            Request request;
            const QList<QByteArray> lines = buffer->left(end).split('\n');
            const QList<QByteArray> first = lines.value(0).trimmed().split(' ');
            request.method = first.value(0);
            const QByteArray target = first.value(1);
            request.path = target.split('?').value(0);
            request.query
                = target.contains('?') ? target.mid(target.indexOf('?') + 1) : QByteArray();
            qsizetype length = 0;
            for (qsizetype i = 1; i < lines.size(); ++i) {
                const qsizetype colon = lines[i].indexOf(':');
                if (colon <= 0)
                    continue;
                const QByteArray name = lines[i].left(colon).trimmed().toLower();
                const QByteArray value = lines[i].mid(colon + 1).trimmed();
                request.headers.append({ name, value });
                if (name == "content-length")
                    length = value.toLongLong();
            }
            if (buffer->size() < end + 4 + length)
                return; // the body is still on its way
            request.body = buffer->mid(end + 4, length);
            buffer->remove(0, end + 4 + length);
            m_requests.append(request);
            answer(socket, request);
        }
    });
}

void HttpFake::answer(QTcpSocket *socket, const Request &request)
{
    Reply reply { 404, {}, "not here" };
    for (const auto &[path, handler] : m_handlers)
        if (path == request.path)
            reply = handler(request);
    if (reply.never)
        return;
    auto send = [socket = QPointer<QTcpSocket>(socket), reply] {
        if (!socket)
            return;
        QByteArray out = "HTTP/1.1 " + QByteArray::number(reply.status) + " Fake\r\n";
        bool typed = false;
        for (const auto &[name, value] : reply.headers) {
            out += name + ": " + value + "\r\n";
            typed = typed || name.toLower() == "content-type";
        }
        if (!typed)
            out += "Content-Type: text/plain\r\n";
        if (!reply.no_length)
            out += "Content-Length: " + QByteArray::number(reply.length.value_or(reply.body.size()))
                + "\r\n";
        out += "Cache-Control: no-store\r\nConnection: close\r\n\r\n" + reply.body;
        socket->write(out);
        socket->disconnectFromHost();
    };
    if (reply.delay_ms > 0)
        QTimer::singleShot(reply.delay_ms, socket, send);
    else
        send();
}

} // namespace velok::test
