#include "studio/studio_proxy.h"

#include <QHostAddress>
#include <QPointer>
#include <QTcpSocket>
#include <QTimer>
#include <QUrl>
#include <qcoro/qcorosignal.h>

#include "core/crypto.h"
#include "core/http_status.h"
#include "net/http_message.h"
#include "studio/proxy_rules.h"
#include "studio/socket_wait.h"

namespace velok::studio {

struct StudioProxy::Shared
{
    QByteArray studio_url; // as text, no "/" at the end
    QString upstream_host;
    quint16 upstream_port = 0;
    QByteArray upstream_path; // the studio URL's own path, put before every target
    quint16 port = 0;
    std::mutex css_mutex;
    QByteArray look_css;
    StudioProxy::Limits limits;
    QByteArray panel_key;
    // On the proxy's thread: the connections that have not yet shown the panel's key, in the
    // order they came, and how many are the panel's own.
    std::vector<QTcpSocket *> waiting;
    int panel = 0;
};

namespace {

using Shared = StudioProxy::Shared;
using net::BodyFraming;
using net::ChunkedDecoder;
using net::Parse;
using net::RequestHead;
using net::ResponseHead;
using SocketPtr = std::unique_ptr<QTcpSocket, void (*)(QTcpSocket *)>;

// The client gets as long for each byte of a body or an answer as for a head; the studio is
// waited for without limit. Each way holds at most the buffer bound.
Pace client_pace(const Shared &sh)
{
    return { std::chrono::milliseconds(sh.limits.head_ms), sh.limits.buffer_bytes };
}

Pace studio_pace(const Shared &sh)
{
    return { std::nullopt, sh.limits.buffer_bytes };
}

void delete_later(QTcpSocket *s)
{
    s->deleteLater();
}

bool is_loopback(const QHostAddress &a)
{
    bool v4 = false;
    const quint32 ip = a.toIPv4Address(&v4);
    if (v4)
        return (ip >> 24) == 127;
    return a == QHostAddress(QHostAddress::LocalHostIPv6);
}

QByteArray no_store_response(const QByteArray &type, const QByteArray &body)
{
    return net::response_head_text(200, "OK",
               { { "content-type", type }, { "cache-control", "no-store" },
                   { "content-length", QByteArray::number(body.size()) } })
        + body;
}

QByteArray failure_response(const QString &description)
{
    const QByteArray body = "Студия недоступна: " + description.toUtf8();
    return net::response_head_text(
               502, "Bad Gateway", { { "content-length", QByteArray::number(body.size()) } })
        + body;
}

QByteArray refusal_response(int status = 400)
{
    const std::string_view phrase = core::http_reason_phrase(status);
    const QByteArray reason(phrase.data(), qsizetype(phrase.size()));
    const QByteArray body = reason.toLower();
    return net::response_head_text(status, reason,
               { { "content-length", QByteArray::number(body.size()) }, { "connection", "close" } })
        + body;
}

// GCC 12 can destroy the temporaries of a co_await expression twice: every awaited task is
// made in a statement of its own, from named values.

// Reads bytes into `buffer` until the head is complete.
template <class Head, class ParseFn>
QCoro::Task<Parse> read_head(QTcpSocket *s, QByteArray &buffer, Head &head, ParseFn parse)
{
    for (;;) {
        const Parse p = parse(buffer, head);
        if (p != Parse::incomplete)
            co_return p;
        auto readable = wait_readable(s);
        if (!co_await readable)
            co_return Parse::incomplete;
        buffer += s->readAll();
    }
}

QCoro::Task<bool> send(const Shared &sh, QTcpSocket *client, const QByteArray &bytes)
{
    auto written = write_all(client, bytes, client_pace(sh));
    co_return co_await written;
}

// Where a body's pieces go: to a socket, framed as chunks or not, renamed on the way or not,
// or into memory up to a bound (`too_long` tells when the bound stopped it).
struct Sink
{
    QTcpSocket *socket = nullptr;
    Pace pace;
    bool chunked = false;
    BodyRewriter *rewriter = nullptr;
    QByteArray *collect = nullptr;
    qint64 limit = 0;
    bool *too_long = nullptr;
};

QCoro::Task<bool> put(const Sink &sink, const QByteArray &raw)
{
    const QByteArray piece = sink.rewriter ? sink.rewriter->feed(raw) : raw;
    if (sink.collect) {
        if (sink.collect->size() + piece.size() > sink.limit) {
            *sink.too_long = true;
            co_return false;
        }
        sink.collect->append(piece);
        co_return true;
    }
    if (piece.isEmpty())
        co_return true; // an empty chunk would end the body
    const QByteArray framed = sink.chunked ? net::chunk(piece) : piece;
    auto written = write_all(sink.socket, framed, sink.pace);
    co_return co_await written;
}

// The end of a body sent to a socket: what the rewriter still held, and the last chunk.
QCoro::Task<bool> end_body(const Sink &sink)
{
    QByteArray out = sink.rewriter ? sink.rewriter->finish() : QByteArray();
    if (sink.chunked)
        out = (out.isEmpty() ? QByteArray() : net::chunk(out)) + net::chunk({});
    auto written = write_all(sink.socket, out, sink.pace);
    co_return co_await written;
}

// Moves one body from `from` to `sink` piece by piece as it arrives: `buffer` holds what was
// read past the head (and keeps what is read past the body). False when `from` broke off, went
// idle past its pace or the framing was wrong, or when the sink took no more.
QCoro::Task<bool> pump_body(QTcpSocket *from, Pace from_pace, QByteArray &buffer,
    const BodyFraming &framing, const Sink &sink)
{
    ChunkedDecoder decoder;
    qint64 left = framing.length;
    for (;;) {
        QByteArray piece;
        bool finished = false;
        switch (framing.kind) {
        case BodyFraming::none:
            co_return true;
        case BodyFraming::sized: {
            const qint64 n = std::min<qint64>(left, buffer.size());
            piece = buffer.left(n);
            buffer.remove(0, n);
            left -= n;
            finished = left == 0;
            break;
        }
        case BodyFraming::chunked: {
            const auto state = decoder.feed(buffer, piece);
            if (state == ChunkedDecoder::State::bad)
                co_return false;
            finished = state == ChunkedDecoder::State::done;
            break;
        }
        case BodyFraming::until_close:
            piece = std::exchange(buffer, {});
            break;
        }
        if (!piece.isEmpty()) {
            auto sent = put(sink, piece);
            if (!co_await sent)
                co_return false;
        }
        if (finished)
            co_return true;
        auto readable = wait_readable(from, from_pace);
        if (!co_await readable)
            co_return framing.kind == BodyFraming::until_close;
        buffer += from->readAll();
    }
}

// The request as the studio gets it: hop-by-hop headers out, a Host and identity encoding in.
QByteArray upstream_request(const Shared &sh, const RequestHead &in, const BodyFraming &framing)
{
    HttpHeaders out;
    const QByteArray key_name = QByteArray(k_panel_key_header).toLower();
    for (const HttpHeader &h : in.headers) {
        const QByteArray lower = h.name.toLower();
        if (!is_hop_header(lower) && lower != "content-length" && lower != key_name)
            out.push_back(h);
    }
    if (!net::has_header(in.headers, "host"))
        out.push_back({ "host", "127.0.0.1:" + QByteArray::number(sh.port) });
    out.push_back({ "accept-encoding", "identity" });
    // One length however the client wrote it ("5, 5" or two equal lines).
    if (framing.kind == BodyFraming::sized)
        out.push_back({ "content-length", QByteArray::number(framing.length) });
    if (framing.kind == BodyFraming::chunked)
        out.push_back({ "transfer-encoding", "chunked" });
    return net::request_head_text(in.method, sh.upstream_path + in.target, out);
}

// Sends the failure reply; the connection closes after it.
QCoro::Task<bool> fail_with(const Shared &sh, QTcpSocket *client, const QString &description)
{
    const QByteArray reply = failure_response(description);
    auto sent = send(sh, client, reply);
    co_await sent;
    co_return false;
}

// Sends a refusal; the connection closes after it.
QCoro::Task<void> refuse(const Shared &sh, QTcpSocket *client, int status = 400)
{
    const QByteArray refusal = refusal_response(status);
    auto sent = send(sh, client, refusal);
    co_await sent;
}

QCoro::Task<bool> connect_upstream(QTcpSocket *up, const Shared &sh)
{
    // Subscribed before the attempt starts: a refusal may be reported at once.
    auto next = next_socket_event(up, SocketEvent::connected);
    up->connectToHost(sh.upstream_host, sh.upstream_port);
    if (up->state() != QAbstractSocket::ConnectedState)
        co_await next;
    co_return up->state() == QAbstractSocket::ConnectedState;
}

// The studio's reply head with the headers the client gets.
HttpHeaders client_headers(
    const Shared &sh, const ResponseHead &head, bool rewrite, const BodyFraming &framing)
{
    HttpHeaders out;
    for (const HttpHeader &h : head.headers) {
        const QByteArray lower = h.name.toLower();
        if (is_hop_header(lower))
            continue;
        if (lower == "content-length" && (rewrite || framing.kind == BodyFraming::chunked))
            continue;
        if (lower == "location") {
            if (auto mapped = map_location(h.value, sh.studio_url, sh.port)) {
                out.push_back({ h.name, *mapped });
                continue;
            }
        }
        out.push_back(h);
    }
    // An answer kept in the engine's cache belongs to the panel's requests only: a tab that
    // asked for the same address without the key would get it from there, past the proxy.
    out.push_back({ "vary", k_panel_key_header });
    return out;
}

// Forwards one request and sends the reply; false when the client connection must close.
QCoro::Task<bool> forward(std::shared_ptr<Shared> sh, QTcpSocket *client, QByteArray &buffer,
    RequestHead req, BodyFraming framing)
{
    const QUrl target(QString::fromUtf8(sh->studio_url + req.target), QUrl::StrictMode);
    if (sh->upstream_host.isEmpty() || !target.isValid()) {
        const QString why = sh->upstream_host.isEmpty() ? QStringLiteral("unsupported address")
                                                        : target.errorString();
        auto failed = fail_with(*sh, client, why);
        co_return co_await failed;
    }

    QTcpSocket upstream_socket;
    QTcpSocket *up = &upstream_socket;
    // What the studio sends waits in the system, not here, while the client is slower.
    up->setReadBufferSize(sh->limits.buffer_bytes);
    auto connecting = connect_upstream(up, *sh);
    if (!co_await connecting) {
        const QString why = up->errorString();
        auto failed = fail_with(*sh, client, why);
        co_return co_await failed;
    }

    const bool chunked_up = framing.kind == BodyFraming::chunked;
    const QByteArray request_text = upstream_request(*sh, req, framing);
    auto head_sent = write_all(up, request_text, studio_pace(*sh));
    bool up_ok = co_await head_sent;
    if (up_ok) {
        Sink to_studio;
        to_studio.socket = up;
        to_studio.pace = studio_pace(*sh);
        to_studio.chunked = chunked_up;
        auto pumped = pump_body(client, client_pace(*sh), buffer, framing, to_studio);
        if (!co_await pumped) {
            // A client still there sent a body whose framing is wrong (a chunk line without its
            // CRLF, say): refused, and nothing after it is read. One whose body broke off or
            // stopped coming gets no answer.
            if (client->state() == QAbstractSocket::ConnectedState
                && up->state() == QAbstractSocket::ConnectedState) {
                auto refused = refuse(*sh, client);
                co_await refused;
                co_return false;
            }
            if (client->state() != QAbstractSocket::ConnectedState)
                co_return false;
            up_ok = false;
        } else if (chunked_up) {
            auto ended = end_body(to_studio);
            up_ok = co_await ended;
        }
    }
    if (!up_ok) {
        const QString why = up->errorString();
        auto failed = fail_with(*sh, client, why);
        co_return co_await failed;
    }

    QByteArray up_buffer;
    ResponseHead head;
    Parse parsed = Parse::incomplete;
    // Interim answers (100 Continue) are not passed on: the client did not ask for them.
    do {
        auto reading = read_head(up, up_buffer, head, net::parse_response_head);
        parsed = co_await reading;
    } while (parsed == Parse::done && head.status < 200 && head.status != 101);
    const auto reply_framing
        = parsed == Parse::done ? net::response_framing(head, req.method) : std::nullopt;
    if (!reply_framing) {
        const QString why
            = parsed == Parse::incomplete ? up->errorString() : QStringLiteral("malformed reply");
        auto failed = fail_with(*sh, client, why);
        co_return co_await failed;
    }

    const bool rewrite = should_rewrite(net::header_value(head.headers, "content-type"));
    HttpHeaders out = client_headers(*sh, head, rewrite, *reply_framing);
    const bool client_keep = net::keeps_alive(req.version, req.headers);
    if (rewrite && reply_framing->kind != BodyFraming::sized) {
        // No length to give beforehand: read whole, up to the bound, to count it.
        QByteArray body;
        bool too_long = false;
        Sink to_memory;
        to_memory.collect = &body;
        to_memory.limit = sh->limits.rewrite_bytes;
        to_memory.too_long = &too_long;
        auto reading = pump_body(up, studio_pace(*sh), up_buffer, *reply_framing, to_memory);
        if (!co_await reading) {
            const QString why
                = too_long ? QStringLiteral("the answer is too long") : up->errorString();
            auto failed = fail_with(*sh, client, why);
            co_return co_await failed;
        }
        const QByteArray rewritten = rewrite_studio_body(body);
        out.push_back({ "content-length", QByteArray::number(rewritten.size()) });
        if (!client_keep)
            out.push_back({ "connection", "close" });
        const QByteArray whole = net::response_head_text(head.status, head.reason, out) + rewritten;
        auto sent = send(*sh, client, whole);
        co_return co_await sent &&client_keep;
    }

    // Streamed: with the studio's own length when it gave one (a rewritten body keeps its
    // length), else chunked to an HTTP/1.1 client, else until this side closes.
    bool chunked_down = false;
    bool close_after = !client_keep;
    BodyRewriter rewriter;
    if (rewrite) {
        out.push_back({ "content-length", QByteArray::number(reply_framing->length) });
    } else if (reply_framing->kind == BodyFraming::chunked
        || reply_framing->kind == BodyFraming::until_close) {
        if (req.version == "HTTP/1.1") {
            chunked_down = true;
            out.push_back({ "transfer-encoding", "chunked" });
        } else {
            close_after = true;
        }
    }
    if (close_after)
        out.push_back({ "connection", "close" });
    const QByteArray reply_head = net::response_head_text(head.status, head.reason, out);
    auto head_out = send(*sh, client, reply_head);
    if (!co_await head_out)
        co_return false;
    Sink to_client;
    to_client.socket = client;
    to_client.pace = client_pace(*sh);
    to_client.chunked = chunked_down;
    to_client.rewriter = rewrite ? &rewriter : nullptr;
    auto streaming = pump_body(up, studio_pace(*sh), up_buffer, *reply_framing, to_client);
    if (!co_await streaming)
        co_return false; // a cut reply: the client sees the connection close
    auto ended = end_body(to_client);
    if (!co_await ended)
        co_return false;
    co_return !close_after;
}

// Answers one request; false when the connection is to close.
QCoro::Task<bool> serve_studio_proxy(std::shared_ptr<Shared> sh, QTcpSocket *client,
    QByteArray &buffer, RequestHead req, BodyFraming framing)
{
    const QByteArray &t = req.target;
    // A body a local answer does not need is not read; the connection closes after it.
    const bool has_body = framing.kind != BodyFraming::none;
    const bool keep = net::keeps_alive(req.version, req.headers) && !has_body;
    QByteArray local;
    if (t.startsWith(k_look_path)) {
        QByteArray css;
        {
            std::lock_guard g(sh->css_mutex);
            css = sh->look_css;
        }
        local = no_store_response("text/css; charset=utf-8", css);
    } else if (t.startsWith(k_logo_path) || (req.method == "GET" && is_studio_logo_path(t))) {
        local = no_store_response("image/svg+xml", proxy_logo_svg());
    } else if (!is_forwardable_target(t)) {
        auto refused = refuse(*sh, client);
        co_await refused;
        co_return false;
    } else {
        auto forwarded = forward(sh, client, buffer, req, framing);
        co_return co_await forwarded;
    }
    auto sent = send(*sh, client, local);
    co_return co_await sent &&keep;
}

// A connection that showed the panel's key leaves the waiting ones for the panel's own room,
// while that has any.
bool take_panel_room(Shared &sh, QTcpSocket *client)
{
    const auto it = std::find(sh.waiting.begin(), sh.waiting.end(), client);
    if (it == sh.waiting.end() || sh.panel >= sh.limits.panel_connections)
        return false;
    sh.waiting.erase(it);
    ++sh.panel;
    return true;
}

QCoro::Task<void> serve_proxy_connection(std::shared_ptr<Shared> sh, QTcpSocket *raw)
{
    SocketPtr client(raw, delete_later);
    client->setReadBufferSize(sh->limits.buffer_bytes);
    bool panel = false;
    // A head that does not come whole in time (a slow one, half of one, or none on an idle
    // connection) closes the connection: each one holds a descriptor and a task.
    QTimer head_deadline;
    head_deadline.setSingleShot(true);
    QObject::connect(
        &head_deadline, &QTimer::timeout, client.get(), [c = client.get()] { c->abort(); });
    QByteArray buffer;
    for (;;) {
        RequestHead req;
        head_deadline.start(sh->limits.head_ms);
        auto reading = read_head(client.get(), buffer, req, net::parse_request_head);
        const Parse p = co_await reading;
        head_deadline.stop();
        if (p == Parse::bad) {
            auto refused = refuse(*sh, client.get());
            co_await refused;
        }
        if (p != Parse::done)
            break;
        if (const auto refused = refusal_status(req.headers, sh->port, sh->panel_key)) {
            auto refusing = refuse(*sh, client.get(), *refused);
            co_await refusing;
            break;
        }
        panel = panel || take_panel_room(*sh, client.get());
        // A body that could be framed two ways is never read, whoever would answer it.
        const auto framing = net::request_framing(req);
        if (!framing) {
            auto refusing = refuse(*sh, client.get());
            co_await refusing;
            break;
        }
        auto served = serve_studio_proxy(sh, client.get(), buffer, req, *framing);
        if (!co_await served)
            break;
    }
    // What is still queued goes out before the socket is let go; a client that never closes
    // its side is not waited for longer than for a head.
    head_deadline.start(sh->limits.head_ms);
    client->disconnectFromHost();
    while (client->state() != QAbstractSocket::UnconnectedState) {
        auto closed = next_socket_event(client.get(), SocketEvent::readable);
        co_await closed;
        client->readAll();
    }
    if (panel)
        --sh->panel;
    else
        std::erase(sh->waiting, client.get());
}

} // namespace

core::Result<std::unique_ptr<StudioProxy>> StudioProxy::start_studio_proxy(
    const QString &studio_url)
{
    return start_studio_proxy(studio_url, Limits {});
}

core::Result<std::unique_ptr<StudioProxy>> StudioProxy::start_studio_proxy(
    const QString &studio_url, Limits limits)
{
    std::unique_ptr<StudioProxy> proxy(new StudioProxy);
    auto sh = std::make_shared<Shared>();
    sh->limits = limits;
    sh->studio_url = studio_url.toUtf8();
    const QUrl url(studio_url, QUrl::StrictMode);
    if (url.isValid() && url.scheme() == QLatin1String("http") && !url.host().isEmpty()) {
        sh->upstream_host = url.host();
        sh->upstream_port = quint16(url.port(80));
        sh->upstream_path = url.path(QUrl::FullyEncoded).toUtf8();
    }
    if (!proxy->m_server.listen(QHostAddress::LocalHost, 0))
        return core::fail(proxy->m_server.errorString().toStdString());
    const auto key = core::random_bytes(32);
    if (!key)
        return core::fail("no random bytes for the panel's key");
    proxy->m_panel_key = key->toHex();
    sh->panel_key = proxy->m_panel_key;
    proxy->m_port = proxy->m_server.serverPort();
    sh->port = proxy->m_port;
    proxy->m_shared = std::move(sh);
    StudioProxy *self = proxy.get();
    connect(&proxy->m_server, &QTcpServer::newConnection, self,
        [self] { self->accept_proxy_connections(); });
    return proxy;
}

StudioProxy::~StudioProxy() = default;

int StudioProxy::connections() const
{
    return int(m_shared->waiting.size()) + m_shared->panel;
}

void StudioProxy::set_look_css(const QByteArray &css)
{
    std::lock_guard g(m_shared->css_mutex);
    m_shared->look_css = css;
}

void StudioProxy::accept_proxy_connections()
{
    while (QTcpSocket *s = m_server.nextPendingConnection()) {
        s->setParent(nullptr);
        if (!is_loopback(s->peerAddress())) {
            s->abort();
            s->deleteLater();
            continue;
        }
        // Full: the one that has waited longest for a request with the key gives way, so that
        // clients holding every place cannot keep the panel's next connection out.
        std::vector<QTcpSocket *> &waiting = m_shared->waiting;
        if (!waiting.empty() && int(waiting.size()) >= m_shared->limits.connections) {
            QTcpSocket *oldest = waiting.front();
            waiting.erase(waiting.begin());
            oldest->abort();
        }
        waiting.push_back(s);
        auto task = serve_proxy_connection(m_shared, s);
        QCoro::connect(std::move(task), this, [] {});
    }
}

} // namespace velok::studio
