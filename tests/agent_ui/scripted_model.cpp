#include "agent_ui/scripted_model.h"

#include <QPointer>
#include <QTcpSocket>
#include <QTimer>

#include <memory>

namespace velok::test {

ScriptedModel::ScriptedModel(Script script)
    : m_script(std::move(script))
{
    m_server.listen(QHostAddress::LocalHost, 0);
    connect(&m_server, &QTcpServer::newConnection, this, [this] {
        while (QTcpSocket *socket = m_server.nextPendingConnection())
            serve(socket);
    });
}

QByteArray ScriptedModel::base_url() const
{
    return "http://127.0.0.1:" + QByteArray::number(m_server.serverPort()) + "/v1";
}

json ScriptedModel::text(const std::string &content)
{
    return { { "choices", json::array({ { { "delta", { { "content", content } } } } }) } };
}

json ScriptedModel::call(
    int index, const std::string &id, const std::string &name, const json &args)
{
    const json fragment = { { "index", index }, { "id", id },
        { "function", { { "name", name }, { "arguments", args.dump() } } } };
    return { { "choices",
        json::array({ { { "delta", { { "tool_calls", json::array({ fragment }) } } } } }) } };
}

void ScriptedModel::serve(QTcpSocket *socket)
{
    auto buffer = std::make_shared<QByteArray>();
    connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
    connect(socket, &QTcpSocket::readyRead, this, [this, socket, buffer] {
        *buffer += socket->readAll();
        const qsizetype head_end = buffer->indexOf("\r\n\r\n");
        if (head_end < 0)
            return;
        const QByteArray head = buffer->left(head_end).toLower();
        qsizetype length = 0;
        const qsizetype at = head.indexOf("content-length:");
        if (at >= 0)
            length = head.mid(at + 15, head.indexOf("\r\n", at) - at - 15).trimmed().toLongLong();
        if (buffer->size() < head_end + 4 + length)
            return;
        const json body
            = json::parse(buffer->mid(head_end + 4, length).toStdString(), nullptr, false);
        buffer->clear();
        m_requests.append(body);
        QList<json> lines = m_script(body);
        socket->write(
            "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nConnection: close\r\n\r\n");
        // One event every 40 ms, so that a stop can come between them.
        QPointer<QTcpSocket> guard(socket);
        for (int i = 0; i <= lines.size(); ++i) {
            const QByteArray event = i < lines.size()
                ? "data: " + QByteArray::fromStdString(lines[i].dump()) + "\n\n"
                : QByteArray("data: [DONE]\n\n");
            const bool last = i == lines.size();
            QTimer::singleShot(40 * (i + 1), this, [guard, event, last] {
                if (!guard)
                    return;
                guard->write(event);
                if (last)
                    guard->disconnectFromHost();
            });
        }
    });
}

} // namespace velok::test
