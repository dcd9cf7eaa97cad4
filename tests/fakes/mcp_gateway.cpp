#include "fakes/mcp_gateway.h"

#include <QPointer>
#include <QTcpSocket>
#include <QTimer>

#include <memory>

namespace velok::test {

std::string McpGateway::Request::method() const
{
    if (message.is_object() && message.contains("method") && message["method"].is_string())
        return message["method"].get<std::string>();
    return {};
}

QByteArray McpGateway::Request::header(const QByteArray &name) const
{
    for (const auto &[k, v] : headers)
        if (k == name)
            return v;
    return {};
}

bool McpGateway::Request::has_header(const QByteArray &name) const
{
    for (const auto &[k, v] : headers)
        if (k == name)
            return true;
    return false;
}

McpGateway::McpGateway(QByteArray path)
    : m_path(std::move(path))
{
    m_server.listen(QHostAddress::LocalHost, 0);
    connect(&m_server, &QTcpServer::newConnection, this, [this] {
        while (QTcpSocket *socket = m_server.nextPendingConnection())
            serve(socket);
    });
}

McpGateway::~McpGateway()
{
    m_server.close();
    for (QTcpSocket *socket : findChildren<QTcpSocket *>())
        socket->abort();
}

QByteArray McpGateway::base() const
{
    return "http://127.0.0.1:" + QByteArray::number(m_server.serverPort());
}

QByteArray McpGateway::url() const
{
    return base() + m_path;
}

QList<McpGateway::Request> McpGateway::requests(const std::string &method) const
{
    QList<Request> out;
    for (const Request &r : m_requests)
        if (r.method() == method)
            out.append(r);
    return out;
}

json McpGateway::text_result(const std::string &text, bool is_error)
{
    json r = json::object();
    r["content"] = json::array({ json { { "type", "text" }, { "text", text } } });
    if (is_error)
        r["isError"] = true;
    return r;
}

void McpGateway::serve(QTcpSocket *socket)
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
        request.path = lines.value(0).trimmed().split(' ').value(1).split('?').value(0);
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
        if (buffer->size() - (end + 4) < length)
            return;
        request.body = buffer->mid(end + 4, length);
        buffer->clear();
        request.message = json::parse(request.body.toStdString(), nullptr, false);
        if (request.message.is_discarded())
            request.message = nullptr;
        m_requests.append(request);
        handle(socket, request);
    });
}

void McpGateway::handle(QTcpSocket *socket, const Request &request)
{
    const std::string method = request.method();
    if (auto it = m_scripted.find(method); it != m_scripted.end() && !it->second.isEmpty()) {
        send(socket, it->second.takeFirst(), false);
        return;
    }
    if (request.path != m_path) {
        send(socket,
            other_paths ? other_paths(request) : Reply { 404, "text/plain", {}, "no such path" },
            false);
        return;
    }
    if (request.header("authorization") != "Bearer " + accepted_token) {
        send(socket, { 401, "application/json", {}, R"({"error":"invalid_token"})" }, false);
        return;
    }
    const QByteArray sid = request.header("mcp-session-id");
    Reply reply;
    json result = nullptr;
    if (method == "initialize") {
        if (give_session) {
            const QByteArray id = "s-" + QByteArray::number(++m_next_session);
            m_sessions.insert(id);
            reply.headers.append({ "Mcp-Session-Id", id });
        }
        result = { { "protocolVersion", "2025-06-18" }, { "capabilities", json::object() },
            { "serverInfo", { { "name", "fake-gateway" }, { "version", "1" } } } };
    } else if (give_session && !m_sessions.contains(sid)) {
        send(socket, { 404, "application/json", {}, R"({"error":"unknown session"})" }, false);
        return;
    } else if (!request.message.contains("id")) {
        send(socket, { 202, {}, {}, {} }, false);
        return;
    } else if (method == "tools/list") {
        size_t start = 0;
        const json &params = request.message["params"];
        if (params.is_object() && params.contains("cursor"))
            start = std::stoul(params["cursor"].get<std::string>());
        json page = json::array();
        for (size_t i = start; i < tools.size() && i < start + size_t(page_size); ++i)
            page.push_back(tools[i]);
        result = { { "tools", page } };
        if (start + size_t(page_size) < tools.size())
            result["nextCursor"] = std::to_string(start + size_t(page_size));
    } else if (method == "tools/call") {
        const json &params = request.message["params"];
        result = on_call ? on_call(params.value("name", ""), params.value("arguments", json()))
                         : text_result("no handler", true);
    } else {
        result = nullptr;
    }
    const json message
        = { { "jsonrpc", "2.0" }, { "id", request.message["id"] }, { "result", result } };
    if (form == Form::json) {
        reply.body = QByteArray::fromStdString(message.dump());
        send(socket, reply, false);
        return;
    }
    reply.content_type = "text/event-stream; charset=utf-8";
    const json note = { { "jsonrpc", "2.0" }, { "method", "notifications/message" },
        { "params", { { "level", "info" }, { "data", "working" } } } };
    const json stray = { { "jsonrpc", "2.0" }, { "id", 999999 }, { "result", json::object() } };
    reply.body = "event: message\r\ndata: " + QByteArray::fromStdString(note.dump())
        + "\r\n\r\n: a comment\n\nevent: message\nid: 1\ndata:"
        + QByteArray::fromStdString(stray.dump())
        + "\n\nevent: message\ndata: " + QByteArray::fromStdString(message.dump()) + "\n\n";
    send(socket, reply, keep_open);
}

void McpGateway::send(QTcpSocket *socket, const Reply &reply, bool stream_open)
{
    const bool chunked = reply.content_type.startsWith("text/event-stream");
    QByteArray head = "HTTP/1.1 " + QByteArray::number(reply.status) + " Fake\r\n";
    if (!reply.content_type.isEmpty())
        head += "Content-Type: " + reply.content_type + "\r\n";
    for (const auto &[name, value] : reply.headers)
        head += name + ": " + value + "\r\n";
    head += chunked ? QByteArray("Transfer-Encoding: chunked\r\n")
                    : "Content-Length: " + QByteArray::number(reply.body.size()) + "\r\n";
    socket->write(head + "Connection: close\r\n\r\n");
    send_pieces(socket, reply.body, chunked, stream_open);
}

void McpGateway::send_pieces(QTcpSocket *socket, QByteArray rest, bool chunked, bool stream_open)
{
    if (rest.isEmpty()) {
        socket->flush();
        if (stream_open)
            return; // the client has to let go by itself
        if (chunked)
            socket->write("0\r\n\r\n");
        socket->disconnectFromHost();
        return;
    }
    const qsizetype n = piece_bytes > 0 ? qMin<qsizetype>(piece_bytes, rest.size()) : rest.size();
    const QByteArray piece = rest.left(n);
    rest.remove(0, n);
    socket->write(chunked ? QByteArray::number(piece.size(), 16) + "\r\n" + piece + "\r\n" : piece);
    socket->flush();
    QPointer<QTcpSocket> guard(socket);
    if (piece_bytes > 0) {
        QTimer::singleShot(20, this, [this, guard, rest, chunked, stream_open] {
            if (guard)
                send_pieces(guard, rest, chunked, stream_open);
        });
        return;
    }
    send_pieces(socket, rest, chunked, stream_open);
}

} // namespace velok::test
