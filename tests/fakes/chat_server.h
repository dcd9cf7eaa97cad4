#pragma once

#include <QByteArray>
#include <QList>
#include <QMap>

#include <functional>

#include "fakes/test_server.h"

namespace velok::test {

// A loopback stand-in for an OpenAI-compatible endpoint. Each path answers with a scripted
// reply whose body goes out in timed pieces (as server-sent events would), chunked or with a
// length; the head may wait for a release, and the connection may drop in the middle. Every
// request is kept with its headers and body, and every piece's send time. A layer on TestServer.
// Lives on the thread that made it.
class ChatServer : public QObject
{
    Q_OBJECT
public:
    struct Piece
    {
        QByteArray bytes;
        int delay_ms = 0; // after the previous piece (or the head)
    };
    struct Reply
    {
        int status = 200;
        QByteArray content_type = "text/event-stream";
        QList<QPair<QByteArray, QByteArray>> headers;
        QList<Piece> pieces;
        bool chunked = true; // else a Content-Length for the whole body
        bool hold_head = false; // the head waits for `release_heads`
        bool drop = false; // the connection closes after the pieces, the body unfinished
    };
    struct Request
    {
        QByteArray method;
        QByteArray path;
        QMap<QByteArray, QByteArray> headers; // names in lower case
        QByteArray body;
    };

    ChatServer();
    ~ChatServer() override;

    void set(const QByteArray &path, Reply reply) { m_replies[path] = std::move(reply); }
    // A reply of SSE "data:" lines, one piece each, `gap_ms` apart.
    static Reply events(const QList<QByteArray> &data, int gap_ms = 0);
    // A JSON reply.
    static Reply json_reply(int status, const QByteArray &body);
    // A redirect to `location`.
    static Reply redirect(int status, const QByteArray &location);

    QByteArray url(const QByteArray &path = {}) const { return m_server.url(path); }
    quint16 port() const { return m_server.port(); }
    const QList<Request> &requests() const { return m_requests; }
    // When each piece went out, in nanoseconds of the server's clock, in send order.
    const QList<qint64> &piece_times() const { return m_server.piece_times(); }
    // When each request had arrived whole, on the same clock, in the order of `requests`.
    const QList<qint64> &request_times() const { return m_request_times; }
    qint64 now_ns() const { return m_server.now_ns(); }
    void release_heads() { m_server.release_held(); }
    // Stops listening and closes the open connections.
    void close() { m_server.close(); }

signals:
    void pieceSent(int index);

private:
    TestServer m_server;
    QMap<QByteArray, Reply> m_replies;
    QList<Request> m_requests;
    QList<qint64> m_request_times;
};

} // namespace velok::test
