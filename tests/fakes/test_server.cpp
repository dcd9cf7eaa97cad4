/*
 * Serves HTTP/1.1 on a loopback port, plain or over TLS, from the event loop of its own thread.
 * Bytes go from accept into a Connection's buffer; pump cuts whole requests out of it, answer gets
 * a Reply from a handler, and send_head passes it to send_piece or top_up, which end in finish.
 * The busy flag joins the two halves: pump stops while it is set, and finish or the last push
 * clears it and calls pump again, so requests on one connection are answered in order. Delayed
 * steps hold the connection weakly, so they do nothing once it has gone.
 */
#include "fakes/test_server.h"

#include <QPointer>
#include <QSslConfiguration>
#include <QSslServer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include <algorithm>
#include <poll.h>

#include "core/http_status.h"
#include "fakes/tls_server.h"

namespace velok::test {

using Framing = TestServer::Reply::Framing;

struct TestServer::Connection
{
    // Becomes null by itself when the socket is deleted, and is set to null when an upgrade takes
    // the socket.
    QPointer<QTcpSocket> socket;
    // Bytes read but not yet parsed; they may already hold the next request.
    QByteArray buffer;
    bool busy = false; // a reply is going out: the next request waits for it
    bool have_head = false;
    Request request;
    net::BodyFraming framing;
    net::ChunkedDecoder decoder;
    // An open body that `push` writes to.
    bool open_chunked = false;
    // Whether the last `push` closes the connection or frees it for the next request.
    bool open_close = true;
    // How much of a generated body has been made and written, which is also the offset of the next
    // piece.
    qint64 generated_at = 0;
    QMetaObject::Connection drained;
    bool handing_over = false;
};

namespace {

TestServer::Request request_from(const net::RequestHead &head)
{
    TestServer::Request r;
    r.method = head.method;
    r.target = head.target;
    const qsizetype q = head.target.indexOf('?');
    r.path = q < 0 ? head.target : head.target.left(q);
    r.query = q < 0 ? QByteArray() : head.target.mid(q + 1);
    r.version = head.version;
    r.headers = head.headers;
    return r;
}

// Callers leave the connection marked busy afterwards, so nothing more is parsed from it.
void refuse(QTcpSocket *socket)
{
    socket->write(net::response_head_text(
        400, "Bad Request", { { "Content-Length", "0" }, { "Connection", "close" } }));
    socket->disconnectFromHost();
}

} // namespace

std::optional<QByteArray> TestServer::Request::header(const QByteArray &lower_name) const
{
    return net::header_value(headers, lower_name);
}

TestServer::Reply TestServer::Reply::text(
    int status, const QByteArray &type, const QByteArray &body)
{
    Reply r;
    r.status = status;
    if (!type.isEmpty())
        r.headers.emplaceBack("Content-Type", type);
    r.pieces.append({ body, 0 });
    return r;
}

TestServer::Reply TestServer::Reply::pattern(qint64 size, std::shared_ptr<qint64> made)
{
    Reply r;
    r.generated = size;
    // Each byte depends only on its offset, so a reader can check any part of the body without
    // keeping the whole. `made` tells the test how far the body has been produced.
    r.fill = [made](qint64 offset, qint64 at_most) {
        QByteArray piece(qsizetype(at_most), Qt::Uninitialized);
        for (qsizetype i = 0; i < piece.size(); ++i)
            piece[i] = pattern_byte(offset + i);
        if (made)
            *made = offset + piece.size();
        return piece;
    };
    return r;
}

TestServer::Reply TestServer::Reply::redirect(int status, const QByteArray &location)
{
    Reply r;
    r.status = status;
    r.headers.emplaceBack("Location", location);
    return r;
}

TestServer::TestServer(quint16 port, const TestCertificate *tls)
    : m_tls(tls != nullptr)
{
    m_clock.start();
    if (tls) {
        auto *server = new QSslServer(this);
        QSslConfiguration config = QSslConfiguration::defaultConfiguration();
        config.setLocalCertificate(tls->certificate);
        config.setPrivateKey(tls->key);
        server->setSslConfiguration(config);
        m_server = server;
    } else {
        m_server = new QTcpServer(this);
    }
    m_server->listen(QHostAddress::LocalHost, port);
    // This signal comes once the connection is in the queue, which for TLS is after the handshake,
    // so accept finds a socket ready for use.
    connect(m_server, &QTcpServer::pendingConnectionAvailable, this, &TestServer::accept);
}

TestServer::~TestServer()
{
    close();
}

void TestServer::route(const QByteArray &path, Handler handler)
{
    // A path has one handler: setting it again replaces the old one, so a test can change an
    // answer midway.
    for (auto &[known, h] : m_routes)
        if (known == path) {
            h = std::move(handler);
            return;
        }
    m_routes.append({ path, std::move(handler) });
}

bool TestServer::listening() const
{
    return m_server->isListening();
}

quint16 TestServer::port() const
{
    return m_server->serverPort();
}

QByteArray TestServer::url(const QByteArray &path, const QByteArray &host) const
{
    return (m_tls ? "https://" : "http://") + host + ":" + QByteArray::number(port()) + path;
}

QList<TestServer::Request> TestServer::requests(const QByteArray &path) const
{
    QList<Request> out;
    for (const Request &r : m_requests)
        if (r.path == path)
            out.append(r);
    return out;
}

int TestServer::count(const QByteArray &path) const
{
    return int(std::count_if(
        m_requests.begin(), m_requests.end(), [&](const Request &r) { return r.path == path; }));
}

bool TestServer::held_back() const
{
    for (QTcpSocket *socket : findChildren<QTcpSocket *>()) {
        if (socket->state() != QAbstractSocket::ConnectedState || socket->bytesToWrite() == 0)
            continue;
        // Unsent bytes in Qt's buffer may only be waiting for the event loop. Asking the kernel
        // without waiting tells the difference: a result of 0 means its buffer is full because the
        // client is not reading.
        pollfd writable { int(socket->socketDescriptor()), POLLOUT, 0 };
        if (::poll(&writable, 1, 0) == 0)
            return true;
    }
    return false;
}

void TestServer::release_held()
{
    // The list is emptied first, because sending a reply can start the next request on that
    // connection, and its answer may be held too. That one lands in the fresh list and waits for
    // the next release.
    const auto held = std::exchange(m_held, {});
    for (const auto &send : held)
        send();
}

void TestServer::close()
{
    m_server->close();
    for (QTcpSocket *socket : findChildren<QTcpSocket *>())
        socket->abort();
}

void TestServer::accept()
{
    while (QTcpSocket *socket = m_server->nextPendingConnection()) {
        // As children of the server, the sockets can be found by held_back and close.
        socket->setParent(this);
        socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
        auto c = std::make_shared<Connection>();
        c->socket = socket;
        connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        // The connection lives as long as the socket's handler holds it.
        connect(socket, &QTcpSocket::readyRead, socket, [this, socket, c] {
            // Gone to an upgrade, or being handed to one (which may read at once).
            if (!c->socket || c->handing_over)
                return;
            // An upgrade is offered only between requests, when no byte of the next one has been
            // read.
            if (m_upgrade && c->buffer.isEmpty() && !c->busy && !c->have_head) {
                // Looked at, not read: an upgrade takes the socket with the request still in it.
                QByteArray peeked = socket->peek(socket->bytesAvailable());
                net::RequestHead head;
                const net::Parse p = net::parse_request_head(peeked, head);
                // The bytes stay in the socket, and the next readyRead looks at the longer head. A
                // malformed head falls through to pump, which refuses it.
                if (p == net::Parse::incomplete)
                    return;
                if (p == net::Parse::done) {
                    c->handing_over = true;
                    const bool taken = m_upgrade(request_from(head), socket);
                    c->handing_over = false;
                    // A request that is not taken is still unread and goes on as an ordinary one
                    // below.
                    if (taken) {
                        c->socket = nullptr;
                        return;
                    }
                }
            }
            c->buffer += socket->readAll();
            pump(c);
        });
    }
}

void TestServer::pump(const std::shared_ptr<Connection> &c)
{
    // Each pass handles one request. The loop can be entered again from within answer, when a
    // reply finishes at once and finish calls pump; the outer loop then goes on from whatever
    // state that left.
    while (c->socket && !c->busy) {
        if (!c->have_head) {
            net::RequestHead head;
            // The parser removes the head from the buffer, so the difference in size gives its
            // exact bytes: 300 before and 250 after mean the first 50 were the head.
            const QByteArray before = c->buffer;
            const net::Parse p = net::parse_request_head(c->buffer, head);
            if (p == net::Parse::incomplete)
                return;
            const auto framing = p == net::Parse::done ? net::request_framing(head) : std::nullopt;
            if (!framing) {
                refuse(c->socket);
                c->busy = true;
                return;
            }
            c->request = request_from(head);
            c->request.chunked = framing->kind == net::BodyFraming::chunked;
            c->request.wire = before.left(before.size() - c->buffer.size());
            c->framing = *framing;
            c->decoder = {};
            c->have_head = true;
        }
        if (c->framing.kind == net::BodyFraming::sized) {
            // The head stays marked as read, so the next call resumes here and does not parse the
            // body as a head.
            if (c->buffer.size() < c->framing.length)
                return; // the body is still on its way
            c->request.body = c->buffer.left(qsizetype(c->framing.length));
            c->request.wire += c->request.body;
            c->buffer.remove(0, qsizetype(c->framing.length));
        } else if (c->framing.kind == net::BodyFraming::chunked) {
            const QByteArray fed = c->buffer;
            const auto state = c->decoder.feed(c->buffer, c->request.body);
            // The decoder takes what it can and leaves the rest, so the consumed bytes are
            // recorded on every call, also when the body is not complete yet.
            c->request.wire += fed.left(fed.size() - c->buffer.size());
            if (state == net::ChunkedDecoder::State::more)
                return;
            if (state == net::ChunkedDecoder::State::bad) {
                refuse(c->socket);
                c->busy = true;
                return;
            }
        }
        c->have_head = false;
        c->request.arrived_ns = now_ns();
        m_requests.append(c->request);
        // Set before answering, since a reply may finish inside the call and clear it again.
        c->busy = true;
        // A copy, because a reply that finishes at once can let pump overwrite the connection's
        // request with the next one.
        const Request request = c->request;
        Q_EMIT requested(request.target);
        answer(c, request);
    }
}

void TestServer::answer(const std::shared_ptr<Connection> &c, const Request &request)
{
    Reply reply = Reply::text(404, "text/plain", "not here");
    const auto route = std::find_if(
        m_routes.begin(), m_routes.end(), [&](const auto &r) { return r.first == request.path; });
    if (route != m_routes.end())
        reply = route->second(request);
    else if (m_otherwise)
        reply = m_otherwise(request);
    // A reply that never comes leaves the connection busy and open, so later requests on it wait
    // too. The socket is checked because it may have gone while the handler ran.
    if (reply.never || !c->socket)
        return;
    std::weak_ptr<Connection> weak = c;
    auto go = [this, weak, reply] {
        if (auto live = weak.lock(); live && live->socket)
            send_head(live, reply);
    };
    // Holding wins over a delay: a held reply goes out on release without waiting for its delay as
    // well.
    if (reply.hold)
        m_held.append(go);
    else if (reply.delay_ms > 0)
        QTimer::singleShot(reply.delay_ms, c->socket, go);
    else
        go();
}

void TestServer::send_head(const std::shared_ptr<Connection> &c, const Reply &reply)
{
    // A raw reply brings its own status line and headers in its pieces, so nothing is added.
    if (reply.framing != Framing::raw) {
        QByteArray reason = reply.reason;
        if (reason.isEmpty()) {
            const std::string_view phrase = core::http_reason_phrase(reply.status);
            reason = phrase.empty() ? QByteArray("Status")
                                    : QByteArray(phrase.data(), qsizetype(phrase.size()));
        }
        net::HttpHeaders headers;
        for (const auto &[name, value] : reply.headers)
            headers.push_back({ name, value });
        if (reply.framing == Framing::length) {
            // Pieces of 3 and 4 bytes give 7. A length set in the reply replaces the sum, which
            // lets a test promise more than it sends.
            qint64 total = reply.generated;
            for (const Piece &p : reply.pieces)
                total += p.bytes.size();
            headers.push_back(
                { "Content-Length", QByteArray::number(reply.length.value_or(total)) });
        } else if (reply.framing == Framing::chunked) {
            headers.push_back({ "Transfer-Encoding", "chunked" });
        }
        if (reply.close)
            headers.push_back({ "Connection", "close" });
        c->socket->write(net::response_head_text(reply.status, reason, headers));
        c->socket->flush();
    }
    if (reply.generated > 0) {
        std::weak_ptr<Connection> weak = c;
        // Connected before the first top_up, because a small body may be finished in that call,
        // which then has to disconnect this handler.
        c->drained = connect(c->socket, &QTcpSocket::bytesWritten, c->socket, [this, weak, reply] {
            if (auto live = weak.lock())
                top_up(live, reply);
        });
        top_up(c, reply);
        return;
    }
    send_piece(c, reply, 0);
}

void TestServer::send_piece(const std::shared_ptr<Connection> &c, const Reply &reply, int index)
{
    // Pieces that do not wait go out in one go, without a timer between them.
    while (index < reply.pieces.size() && reply.pieces[index].delay_ms <= 0) {
        const QByteArray &bytes = reply.pieces[index].bytes;
        // Stamped before the write: a reader on another thread may have it before the write
        // returns.
        m_piece_times.append(now_ns());
        Q_EMIT pieceWriting(index);
        // An empty piece is skipped in chunked framing, where a chunk of size zero would end the
        // body.
        if (reply.framing != Framing::chunked)
            c->socket->write(bytes);
        else if (!bytes.isEmpty())
            c->socket->write(net::chunk(bytes));
        c->socket->flush();
        Q_EMIT pieceSent(index);
        // The socket may have gone during the write or in a slot of the two signals.
        if (!c->socket)
            return;
        ++index;
    }
    if (index >= reply.pieces.size()) {
        finish(c, reply);
        return;
    }
    std::weak_ptr<Connection> weak = c;
    QTimer::singleShot(reply.pieces[index].delay_ms, c->socket, [this, weak, reply, index] {
        auto live = weak.lock();
        if (!live || !live->socket)
            return;
        Reply rest = reply;
        // Its wait is over; with the delay still set, the loop would start another timer for the
        // same piece.
        rest.pieces[index].delay_ms = 0;
        send_piece(live, rest, index);
    });
}

void TestServer::top_up(const std::shared_ptr<Connection> &c, const Reply &reply)
{
    // At most four pieces queued: what a reader has not taken stays unmade.
    constexpr qint64 k_piece = 64 * 1024;
    // A body of 100 KiB is asked for as 65536 bytes at 0 and then 36864 at 65536, so the filler is
    // never asked to go past the end.
    while (
        c->socket && c->socket->bytesToWrite() < 4 * k_piece && c->generated_at < reply.generated) {
        const QByteArray piece
            = reply.fill(c->generated_at, std::min(k_piece, reply.generated - c->generated_at));
        if (piece.isEmpty())
            break;
        c->socket->write(reply.framing == Framing::chunked ? net::chunk(piece) : piece);
        c->generated_at += piece.size();
    }
    if (c->socket && c->generated_at >= reply.generated) {
        // Disconnected first: what finish writes would otherwise raise bytesWritten and finish the
        // reply a second time.
        disconnect(c->drained);
        Reply rest = reply;
        rest.generated = 0;
        rest.pieces.clear();
        finish(c, rest);
    }
}

// The order matters: a dropped reply ends without a closing chunk, and an open one is left without
// its end until the last push.
void TestServer::finish(const std::shared_ptr<Connection> &c, const Reply &reply)
{
    if (reply.drop) {
        c->socket->abort();
        return;
    }
    if (reply.open) {
        c->open_chunked = reply.framing == Framing::chunked;
        c->open_close = reply.close || reply.framing == Framing::until_close;
        // The connection stays busy here, so its next request waits for that push.
        m_open.append(c);
        return;
    }
    if (reply.framing == Framing::chunked)
        c->socket->write(net::chunk({}));
    // Without a length or chunks, only the close tells the client that the body is over.
    if (reply.close || reply.framing == Framing::until_close || reply.framing == Framing::raw) {
        c->socket->disconnectFromHost();
        return;
    }
    c->busy = false;
    // The next request may already be in the buffer, and no further readyRead would announce it.
    pump(c);
}

// Writes to all open bodies at once, each in its own framing; `last` also ends them.
void TestServer::push(const QByteArray &bytes, bool last)
{
    // Works on a copy with the list already cleared, since pump below may answer a new request
    // with another open body. That one joins the list afresh and gets only later pushes.
    const auto open = m_open;
    if (last)
        m_open.clear();
    for (const std::weak_ptr<Connection> &weak : open) {
        auto c = weak.lock();
        if (!c || !c->socket)
            continue;
        if (!c->open_chunked)
            c->socket->write(bytes);
        else if (!bytes.isEmpty())
            c->socket->write(net::chunk(bytes));
        if (last && c->open_chunked)
            c->socket->write(net::chunk({}));
        c->socket->flush();
        if (!last)
            continue;
        if (c->open_close) {
            c->socket->disconnectFromHost();
        } else {
            c->busy = false;
            pump(c);
        }
    }
}

} // namespace velok::test
