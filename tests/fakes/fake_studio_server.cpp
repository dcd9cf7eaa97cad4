#include "fakes/fake_studio_server.h"

#include <memory>

namespace velok::test {

namespace {

struct Pending
{
    QByteArray bytes;
};

QByteArray response(int status, const QByteArray &reason,
    const std::vector<std::pair<QByteArray, QByteArray>> &headers, const QByteArray &body,
    bool length = true)
{
    QByteArray out = "HTTP/1.1 " + QByteArray::number(status) + " " + reason + "\r\n";
    for (const auto &[name, value] : headers)
        out += name + ": " + value + "\r\n";
    if (length)
        out += "Content-Length: " + QByteArray::number(body.size()) + "\r\n";
    return out + "\r\n" + body;
}

QByteArray chunked(const QByteArray &piece)
{
    return QByteArray::number(piece.size(), 16) + "\r\n" + piece + "\r\n";
}

// Decodes a whole chunked body; nothing while it is incomplete.
std::optional<QByteArray> dechunk(const QByteArray &in, qsizetype &used)
{
    QByteArray out;
    qsizetype pos = 0;
    for (;;) {
        const qsizetype nl = in.indexOf("\r\n", pos);
        if (nl < 0)
            return std::nullopt;
        bool ok = false;
        const qsizetype size = in.mid(pos, nl - pos).trimmed().toLongLong(&ok, 16);
        if (!ok)
            return std::nullopt;
        pos = nl + 2;
        if (size == 0) {
            if (in.size() < pos + 2)
                return std::nullopt;
            used = pos + 2;
            return out;
        }
        if (in.size() < pos + size + 2)
            return std::nullopt;
        out += in.mid(pos, size);
        pos += size + 2;
    }
}

} // namespace

std::optional<QByteArray> FakeStudioServer::Request::header(const QByteArray &lower_name) const
{
    for (const auto &[name, value] : headers)
        if (name.toLower() == lower_name)
            return value;
    return std::nullopt;
}

FakeStudioServer::FakeStudioServer(quint16 port)
{
    m_server.listen(QHostAddress::LocalHost, port);
    connect(&m_server, &QTcpServer::newConnection, this, [this] {
        while (QTcpSocket *socket = m_server.nextPendingConnection())
            serve(socket);
    });
}

int FakeStudioServer::count(const QByteArray &path) const
{
    int n = 0;
    for (const Request &r : m_requests)
        n += r.target.split('?').value(0) == path;
    return n;
}

void FakeStudioServer::serve(QTcpSocket *socket)
{
    auto pending = std::make_shared<Pending>();
    connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
    connect(socket, &QTcpSocket::readyRead, socket, [this, socket, pending] {
        pending->bytes += socket->readAll();
        for (;;) {
            const qsizetype end = pending->bytes.indexOf("\r\n\r\n");
            if (end < 0)
                return;
            const QList<QByteArray> lines = pending->bytes.left(end).split('\n');
            Request r;
            const QList<QByteArray> first = lines.value(0).trimmed().split(' ');
            r.method = first.value(0);
            r.target = first.value(1);
            r.version = first.value(2);
            for (qsizetype i = 1; i < lines.size(); ++i) {
                const qsizetype colon = lines[i].indexOf(':');
                if (colon > 0)
                    r.headers.emplace_back(lines[i].left(colon), lines[i].mid(colon + 1).trimmed());
            }
            QByteArray rest = pending->bytes.mid(end + 4);
            qsizetype used = 0;
            if (auto cl = r.header("content-length")) {
                const qsizetype n = cl->toLongLong();
                if (rest.size() < n)
                    return;
                r.body = rest.left(n);
                used = n;
            } else if (r.header("transfer-encoding").value_or("").contains("chunked")) {
                auto body = dechunk(rest, used);
                if (!body)
                    return;
                r.body = *body;
                r.chunked = true;
            }
            pending->bytes = rest.mid(used);
            m_requests.append(r);
            answer(socket, r);
            Q_EMIT requested(r.target);
        }
    });
}

void FakeStudioServer::answer(QTcpSocket *socket, const Request &r)
{
    const QByteArray path = r.target.split('?').value(0);
    if (path == "/api/health") {
        socket->write(m_healthy ? response(200, "OK", { { "Content-Type", "application/json" } },
                          "{\"status\":\"healthy\"}")
                                : response(503, "Service Unavailable", {}, "starting"));
    } else if (path == "/v1/models" && m_models_moved && r.target == path) {
        socket->write(response(307, "Temporary Redirect", { { "Location", *m_models_moved } }, {}));
    } else if (path == "/v1/models") {
        const QByteArray auth = r.header("authorization").value_or("");
        if (m_key && auth != "Bearer " + *m_key)
            socket->write(response(401, "Unauthorized", {}, "{\"detail\":\"bad key\"}"));
        else
            socket->write(response(200, "OK", { { "Content-Type", "application/json" } },
                "{\"object\":\"list\",\"data\":" + m_models + "}"));
    } else if (path == "/") {
        // The studio's start page as the panel shows it.
        socket->write(response(200, "OK", { { "Content-Type", "text/html; charset=utf-8" } },
            "<!doctype html><html><head><title>Unsloth Studio</title>"
            "<link rel=\"icon\" href=\"/favicon.png\"></head><body>"
            "<h1 id=\"brand\">Unsloth Studio</h1><img id=\"logo\" src=\"/unsloth-gem.png\">"
            "<code id=\"repo\">unsloth/gemma-3</code><p id=\"licence\">Unsloth License AGPL</p>"
            "<input id=\"field\" placeholder=\"Ask Unsloth\">"
            "<script>window.seenBridge = typeof window.__VELOK__ + '/' + typeof window.isVelok;"
            "</script></body></html>"));
    } else if (path == "/page.html" || path == "/PAGE.html") {
        const QByteArray type
            = path == "/page.html" ? "text/html; charset=utf-8" : "TEXT/HTML; charset=utf-8";
        socket->write(response(200, "OK", { { "Content-Type", type } },
            "<html><script>if (window.__VELOK__ || window.__VELOK_IPC__) x.isVelok = "
            "true;</script><p>__VELOK_</p></html>"));
    } else if (path == "/app.js") {
        // Sent chunked, so the proxy must read it whole before it can rewrite it.
        QByteArray out = "HTTP/1.1 200 OK\r\nContent-Type: application/javascript\r\n"
                         "Transfer-Encoding: chunked\r\n\r\n";
        out += chunked("const isVelok = '__VEL") + chunked("OK_' in window;") + chunked({});
        socket->write(out);
    } else if (path == "/redirect") {
        socket->write(response(302, "Found", { { "Location", url() + "/next?a=1" } }, {}));
    } else if (path == "/redirect-home") {
        socket->write(response(302, "Found", { { "Location", url() } }, {}));
    } else if (path == "/redirect-relative") {
        socket->write(response(302, "Found", { { "Location", "/next" } }, {}));
    } else if (path == "/gzip.json" || path == "/gzip.js") {
        const QByteArray type = path == "/gzip.json" ? "application/json" : "text/javascript";
        const QByteArray bytes = QByteArray::fromHex("1f8b0800000000000003") + "__VELOK_\x01\x02";
        socket->write(response(
            200, "OK", { { "Content-Type", type }, { "Content-Encoding", "gzip" } }, bytes));
    } else if (path == "/events") {
        socket->write("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n"
                      "Cache-Control: no-cache\r\nTransfer-Encoding: chunked\r\n\r\n");
        socket->write(chunked("data: one\n\n"));
        socket->flush();
        m_streams.append(socket);
    } else if (path == "/echo" || path.startsWith("/echo/")) {
        QByteArray body = r.method + " " + r.target + " " + r.version + "\n";
        for (const auto &[name, value] : r.headers)
            body += name + ": " + value + "\n";
        body += "\n" + r.body;
        socket->write(response(200, "OK", { { "Content-Type", "text/plain" } }, body));
    } else {
        socket->write(response(404, "Not Found", { { "Content-Type", "text/plain" } }, "nope"));
    }
}

void FakeStudioServer::send_next_event()
{
    ++m_events_sent;
    const QByteArray last = m_events_sent >= 2 ? chunked({}) : QByteArray();
    for (const QPointer<QTcpSocket> &s : m_streams) {
        if (!s)
            continue;
        s->write(chunked("data: " + QByteArray::number(m_events_sent + 1) + "\n\n") + last);
        s->flush();
    }
}

} // namespace velok::test
