#pragma once

#include <QByteArray>
#include <QList>
#include <QMap>

#include "fakes/test_server.h"

namespace velok::test {

// A loopback HTTP/1.1 server answering fixed responses by path, the query aside (404 for any
// other path), never cacheable, and keeping every request it got, headers included; a body may
// go out in pieces. "localhost" on its port is a second origin. A layer on TestServer. Lives on
// the thread that made it.
class StaticHttpServer : public QObject
{
    Q_OBJECT
public:
    struct Response
    {
        int status = 200;
        QByteArray content_type;
        QByteArray body;
        bool content_length = true; // false: the body ends when the connection closes
        int pieces = 1; // the body goes out in this many writes, apart in time
        int piece_gap_ms = 10;
        QByteArray location {}; // sent as "Location" when not empty
        // Only the first half of the body goes out; the rest never comes, and the connection
        // stays open until the client leaves.
        bool stalls = false;
    };
    struct Request
    {
        QByteArray path; // without the query
        QMap<QByteArray, QByteArray> headers; // names in lower case
        qint64 arrived_ns = 0; // on the server's clock, `now_ns`
    };

    StaticHttpServer();
    void set(const QByteArray &path, Response response) { m_responses[path] = std::move(response); }
    // A 302 to `location`.
    void set_redirect(const QByteArray &path, const QByteArray &location)
    {
        set(path, { 302, {}, {}, true, 1, 10, location });
    }
    // An HTML page in UTF-8.
    void set_page(const QByteArray &path, const QByteArray &html)
    {
        set(path, { 200, "text/html; charset=utf-8", html });
    }
    QByteArray url(const QByteArray &path, const QByteArray &host = "127.0.0.1") const
    {
        return m_server.url(path, host);
    }
    quint16 port() const { return m_server.port(); }
    const QList<Request> &requests() const { return m_requests; }
    int count(const QByteArray &path) const { return m_server.count(path); }
    qint64 now_ns() const { return m_server.now_ns(); }

private:
    TestServer m_server;
    QMap<QByteArray, Response> m_responses;
    QList<Request> m_requests;
};

} // namespace velok::test
