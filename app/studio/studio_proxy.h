#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QTcpServer>

#include <memory>
#include <mutex>

#include "core/result.h"

namespace velok::studio {

// The loopback HTTP/1.1 server between the studio panel and the studio's own server. It passes
// requests and replies through, serves the look stylesheet and the logo, renames the bridge
// names in HTML and scripts and maps redirects into the studio back to itself. It lives on the
// thread that started it; its connections are served there one task each.
class StudioProxy : public QObject
{
    Q_OBJECT
public:
    // Listens on 127.0.0.1 with a port the system picks and forwards to `studio_url`
    // ("http://host:port", no "/" at the end).
    static core::Result<std::unique_ptr<StudioProxy>> start_studio_proxy(const QString &studio_url);
    ~StudioProxy() override;

    // How long a request's head may take to arrive whole, from the connection's start or the
    // end of its last answer; then the connection closes. And how many connections are served
    // at once; one more is closed at once.
    static constexpr int k_head_limit_ms = 10'000;
    static constexpr int k_connection_limit = 64;
    struct Limits
    {
        int head_ms = k_head_limit_ms;
        int connections = k_connection_limit;
    };
    // The same, with other limits.
    static core::Result<std::unique_ptr<StudioProxy>> start_studio_proxy(
        const QString &studio_url, Limits limits);

    quint16 port() const { return m_port; }
    // Connections being served now.
    int connections() const;
    // The stylesheet served at "/__velok/look.css" from now on. Any thread.
    void set_look_css(const QByteArray &css);

    struct Shared;

private:
    StudioProxy() = default;
    void accept_proxy_connections();

    QTcpServer m_server;
    quint16 m_port = 0;
    std::shared_ptr<Shared> m_shared;
};

} // namespace velok::studio
