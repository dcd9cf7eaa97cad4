#pragma once

#include <QByteArray>
#include <QList>

#include <functional>
#include <optional>
#include <utility>

#include "fakes/test_server.h"

namespace velok::test {

// A loopback HTTP/1.1 server whose answers a test writes as a function of the request; it keeps
// every request it got (repeated headers and the body included). An answer may wait before it
// goes out, or never come. A layer on TestServer. Lives on the thread that made it.
class HttpFake : public QObject
{
    Q_OBJECT
public:
    struct Request
    {
        QByteArray method;
        QByteArray path; // without the query
        QByteArray query;
        QList<std::pair<QByteArray, QByteArray>> headers; // names in lower case, in order
        QByteArray body;
        QByteArray header(const QByteArray &name) const; // the first value, or empty
        bool has_header(const QByteArray &name) const;
    };
    struct Reply
    {
        int status = 200;
        QList<std::pair<QByteArray, QByteArray>> headers;
        QByteArray body;
        int delay_ms = 0; // the answer waits this long
        bool never = false; // no answer at all; the connection stays open
        bool no_length = false; // no Content-Length: the body ends with the connection
        std::optional<qint64> length {}; // a Content-Length other than the body's own
    };
    using Handler = std::function<Reply(const Request &)>;

    HttpFake();
    void on(const QByteArray &path, Handler handler);
    QByteArray base() const { return m_server.url(); } // "http://127.0.0.1:<port>"
    quint16 port() const { return m_server.port(); }
    QList<Request> requests(const QByteArray &path) const;
    QList<Request> requests() const; // every one, in order
    int count(const QByteArray &path) const { return m_server.count(path); }
    void clear() { m_server.clear(); }

private:
    TestServer m_server;
};

} // namespace velok::test
