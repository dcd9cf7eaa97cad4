#pragma once

#include <QByteArray>
#include <QList>
#include <QMap>

#include <optional>
#include <utility>
#include <vector>

#include "fakes/test_server.h"

namespace velok::test {

// A stand-in for the local studio's HTTP server on 127.0.0.1: health, the model list behind a
// key, HTML and script pages that mention the bridge names, redirects, a compressed body, an
// event stream sent one event at a time, and an echo of whatever it was sent. Keeps each
// request it got. A layer on TestServer. Lives on the thread that made it.
class FakeStudioServer : public QObject
{
    Q_OBJECT
public:
    struct Request
    {
        QByteArray method;
        QByteArray target;
        QByteArray version;
        std::vector<std::pair<QByteArray, QByteArray>> headers; // names as sent, in order
        QByteArray body;
        bool chunked = false;

        std::optional<QByteArray> header(const QByteArray &lower_name) const;
    };

    // `port` 0 lets the system choose.
    explicit FakeStudioServer(quint16 port = 0);
    bool listening() const { return m_server.listening(); }
    quint16 port() const { return m_server.port(); }
    QByteArray url() const { return m_server.url(); }

    // The key "/v1/models" accepts (none: every key) and the models it lists, as JSON text.
    void set_key(std::optional<QByteArray> key) { m_key = std::move(key); }
    void set_models(const QByteArray &data_json) { m_models = data_json; }
    void set_healthy(bool on) { m_healthy = on; }
    // "/v1/models" without a query answers 307 to `location` (none: the list).
    void set_models_moved(std::optional<QByteArray> location)
    {
        m_models_moved = std::move(location);
    }
    // The next event of every open "/events" stream goes out.
    void send_next_event();
    const QList<Request> &requests() const { return m_requests; }
    int count(const QByteArray &path) const { return m_server.count(path); }

Q_SIGNALS:
    void requested(const QByteArray &target);

private:
    TestServer::Reply answer(const Request &request);

    TestServer m_server;
    std::optional<QByteArray> m_key;
    QByteArray m_models = "[]";
    std::optional<QByteArray> m_models_moved;
    bool m_healthy = true;
    QList<Request> m_requests;
    int m_events_sent = 0;
};

} // namespace velok::test
