#pragma once

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QPair>
#include <QPointer>
#include <QUrl>

#include <string>

#include "core/result.h"

class QTcpSocket;

namespace velok::agent {

// One HTTP/1.1 exchange on a connection of its own: no time limit, no cookies, no cache, no
// compression asked for. Redirects are followed here, at most 10 in a row, never from https to
// http, and the bearer key goes only to the origin of the first address. https checks the
// server's certificate against the system's authorities and its name against the address.
//
// The body is read only as fast as the receivers of `bodyPiece` take it: the socket's read
// buffer is bounded, so a fast server waits on the connection instead of filling memory.
// Lives on the thread that made it; signals come from its event loop, never from `start`.
class HttpCall : public QObject
{
    Q_OBJECT
public:
    enum class Failure {
        send, // before the head: connection, name resolution, TLS, a connection lost
        redirect, // a redirect that cannot be followed, or more than 10 in a row
        body, // the body broke off after the head, or its framing is broken
    };

    struct Request
    {
        QByteArray method; // "GET" or "POST"
        std::string url;
        std::string bearer; // empty: no Authorization header
        QByteArray content_type; // with a body
        QByteArray body;
    };

    // How much of the reply the socket holds at most before it stops reading.
    static constexpr qint64 k_read_buffer = 64 * 1024;

    explicit HttpCall(Request request, QObject *parent = nullptr);
    ~HttpCall() override;

    // Fails at once, with the client's text ("builder error", with " for url (…)" when the
    // address parses), when the address cannot be requested.
    core::Result<void> start();
    // No signal after this.
    void stop();

    // The address being asked now (after redirects).
    const QUrl &url() const { return m_url; }
    // The client's text for a failure: "error sending request for url (…)" and the like.
    std::string failure_text(Failure kind) const;
    // What the network layer said about the failure, for callers that show it.
    const QString &failure_detail() const { return m_detail; }

signals:
    void headReceived(int status);
    void bodyPiece(const QByteArray &piece);
    void bodyEnded();
    void failed(velok::agent::HttpCall::Failure kind);

private:
    enum class Phase {
        head,
        chunk_size,
        chunk_data,
        chunk_end,
        trailer,
        sized, // a Content-Length body
        to_close, // a body that ends with the connection
        done,
    };

    void send();
    void on_connected();
    void on_ready_read();
    void on_closed(const QString &detail);
    // Parses what has arrived; false when this call has ended or moved on (redirect, stop).
    bool parse();
    bool parse_head();
    bool parse_body(QByteArray &out);
    void follow_redirect(int status, const QByteArray &location);
    void fail(Failure kind, QString detail);
    void drop_socket();

    Request m_request;
    QUrl m_url;
    QUrl m_origin;
    QString m_detail;
    int m_redirects = 0;
    bool m_head = false;
    bool m_stopped = false;
    QPointer<QTcpSocket> m_socket;
    QByteArray m_in; // read from the socket, not parsed yet
    Phase m_phase = Phase::head;
    qint64 m_left = 0; // of the current chunk or the sized body
};

} // namespace velok::agent
