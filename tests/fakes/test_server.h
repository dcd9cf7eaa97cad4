#pragma once

#include <QByteArray>
#include <QElapsedTimer>
#include <QList>
#include <QObject>

#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "net/http_message.h"

class QTcpServer;
class QTcpSocket;

namespace velok::test {

struct TestCertificate;

// The one loopback HTTP/1.1 server of the tests, on the program's own message parser. Routes by
// path; keeps every request it got (headers as sent, the body decoded); a reply may wait, wait
// for a release, never come, go out in timed pieces (chunked, with a length or until the close),
// stay open for pieces pushed later, break off, be raw bytes, or be made as fast as the client
// reads it. It listens on port 0 unless told otherwise and reports its port. With a
// certificate it speaks TLS. Lives on the thread that made it.
class TestServer : public QObject
{
    Q_OBJECT
public:
    struct Request
    {
        QByteArray method;
        QByteArray target; // as sent
        QByteArray path; // the target without the query
        QByteArray query;
        QByteArray version;
        net::HttpHeaders headers; // names as sent, in order
        QByteArray body; // decoded when it came chunked
        bool chunked = false;
        QByteArray wire; // the bytes as they came, head and body
        qint64 arrived_ns = 0; // on the server's clock, when it had arrived whole

        // The first value of a header, its name compared without case.
        std::optional<QByteArray> header(const QByteArray &lower_name) const;
    };
    struct Piece
    {
        QByteArray bytes;
        int delay_ms = 0; // after the previous piece (or the head)
    };
    struct Reply
    {
        enum class Framing {
            length, // a Content-Length for the whole body
            chunked,
            until_close, // neither: the body ends when the connection does
            raw, // the pieces are the whole answer, head included, written as they are
        };
        int status = 200;
        QByteArray reason {}; // empty: the usual phrase
        QList<std::pair<QByteArray, QByteArray>> headers {};
        QList<Piece> pieces {};
        Framing framing = Framing::length;
        std::optional<qint64> length {}; // a Content-Length other than the body's own
        int delay_ms = 0; // the head waits this long
        bool hold = false; // the head waits for `release_held`
        bool never = false; // no answer at all; the connection stays open
        bool open = false; // after its pieces the body stays open for `push`
        bool drop = false; // after its pieces the connection is cut, the body unfinished
        bool close = true; // "Connection: close", and the server closes after the reply
        // A body of `generated` bytes made by `fill(offset, at_most)` (framed as the reply is)
        // only as fast as the client takes it, so a client that stops reading holds the server
        // back.
        qint64 generated = 0;
        std::function<QByteArray(qint64 offset, qint64 at_most)> fill {};

        static Reply text(int status, const QByteArray &type, const QByteArray &body);
        // `size` bytes made as the client takes them, the byte at `n` being `pattern_byte(n)`;
        // `made`, when given, follows how far the server got.
        static Reply pattern(qint64 size, std::shared_ptr<qint64> made = {});
        static char pattern_byte(qint64 offset) { return char(offset % 251); }
        static Reply redirect(int status, const QByteArray &location);
    };
    using Handler = std::function<Reply(const Request &)>;
    // Takes a request's connection away from HTTP (a WebSocket upgrade, say): true when it did.
    using Upgrade = std::function<bool(const Request &, QTcpSocket *)>;

    explicit TestServer(quint16 port = 0, const TestCertificate *tls = nullptr);
    ~TestServer() override;

    // The handler for one path (the query aside); routed again, the new one answers.
    void route(const QByteArray &path, Handler handler);
    // The handler for every path no route has (else 404 "not here").
    void otherwise(Handler handler) { m_otherwise = std::move(handler); }
    void on_upgrade(Upgrade upgrade) { m_upgrade = std::move(upgrade); }

    bool listening() const;
    quint16 port() const;
    // "http://<host>:<port>" + path ("https" with TLS).
    QByteArray url(const QByteArray &path = {}, const QByteArray &host = "127.0.0.1") const;

    const QList<Request> &requests() const { return m_requests; }
    QList<Request> requests(const QByteArray &path) const;
    int count(const QByteArray &path) const;
    void clear() { m_requests.clear(); }

    // When each piece went out, in nanoseconds of the server's clock, in send order.
    const QList<qint64> &piece_times() const { return m_piece_times; }
    qint64 now_ns() const { return m_clock.nsecsElapsed(); }

    // Some connection has bytes to write that the system takes no more of: its reader has
    // stopped reading, and the server waits for it.
    bool held_back() const;
    // The held heads go out, with their bodies.
    void release_held();
    // A piece to every open body; `last` ends them.
    void push(const QByteArray &bytes, bool last = false);
    // Stops listening and cuts the open connections.
    void close();

Q_SIGNALS:
    void requested(const QByteArray &target);
    void pieceWriting(int index); // just before a piece of a reply is written
    void pieceSent(int index); // just after

private:
    struct Connection;
    void accept();
    void pump(const std::shared_ptr<Connection> &c);
    void answer(const std::shared_ptr<Connection> &c, const Request &request);
    void send_head(const std::shared_ptr<Connection> &c, const Reply &reply);
    void send_piece(const std::shared_ptr<Connection> &c, const Reply &reply, int index);
    void top_up(const std::shared_ptr<Connection> &c, const Reply &reply);
    void finish(const std::shared_ptr<Connection> &c, const Reply &reply);

    QTcpServer *m_server = nullptr;
    bool m_tls = false;
    QList<std::pair<QByteArray, Handler>> m_routes;
    Handler m_otherwise;
    Upgrade m_upgrade;
    QList<Request> m_requests;
    QList<qint64> m_piece_times;
    QList<std::function<void()>> m_held;
    QList<std::weak_ptr<Connection>> m_open;
    QElapsedTimer m_clock;
};

} // namespace velok::test
