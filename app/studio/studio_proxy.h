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
    // end of its last answer; then the connection closes. A body coming in and an answer going
    // out may go as long without a byte moving. The studio itself is waited for without limit.
    static constexpr int k_head_limit_ms = 10'000;
    // Connections that have not yet shown the panel's key: one more makes the one that has
    // waited longest give way. Connections of the panel's own have room of their own, so that
    // no other client can keep the panel out.
    static constexpr int k_connection_limit = 64;
    static constexpr int k_panel_connection_limit = 16;
    // What one connection holds, each way: read and not yet passed on, or queued to go out.
    static constexpr qint64 k_buffer_limit = 1024 * 1024;
    // An HTML or script answer whose length the studio does not give is read whole to be
    // rewritten, up to this much; a longer one is the failure reply.
    static constexpr qint64 k_rewrite_limit = 32 * 1024 * 1024;
    struct Limits
    {
        int head_ms = k_head_limit_ms;
        int connections = k_connection_limit;
        int panel_connections = k_panel_connection_limit;
        qint64 buffer_bytes = k_buffer_limit;
        qint64 rewrite_bytes = k_rewrite_limit;
    };
    // The same, with other limits.
    static core::Result<std::unique_ptr<StudioProxy>> start_studio_proxy(
        const QString &studio_url, Limits limits);

    quint16 port() const { return m_port; }
    // The key the program's own panel sends in `k_panel_key_header`: random, of this run only.
    const QByteArray &panel_key() const { return m_panel_key; }
    // Connections being served now, the panel's own among them.
    int connections() const;
    // The stylesheet served at "/__velok/look.css" from now on. Any thread.
    void set_look_css(const QByteArray &css);

    struct Shared;

private:
    StudioProxy() = default;
    void accept_proxy_connections();

    QTcpServer m_server;
    quint16 m_port = 0;
    QByteArray m_panel_key;
    std::shared_ptr<Shared> m_shared;
};

} // namespace velok::studio
