#pragma once

#include <QByteArray>
#include <QObject>
#include <QPointer>
#include <QUrl>

#include <string>

#include "core/result.h"

class QNetworkAccessManager;
class QNetworkReply;

namespace velok::agent {

// One HTTP exchange on a client of its own: no time limit, no cookies, no cache, no
// compression asked for, and no connection shared with another exchange. Redirects are
// followed here, at most 10 in a row, never from https to http, and the bearer key goes only
// to the origin of the first address. Lives on the thread that made it; signals come from its
// event loop, never from `start`.
class HttpCall : public QObject
{
    Q_OBJECT
public:
    enum class Failure {
        send, // before the head: connection, name resolution, TLS, a connection lost
        redirect, // a redirect that cannot be followed, or more than 10 in a row
        body, // the body broke off after the head
    };

    struct Request
    {
        QByteArray method; // "GET" or "POST"
        std::string url;
        std::string bearer; // empty: no Authorization header
        QByteArray content_type; // with a body
        QByteArray body;
    };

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
    void send();
    void on_meta_data();
    void on_ready_read();
    void on_finished();
    bool follow_redirect(int status);
    void fail(Failure kind, QString detail);
    void drop_reply();

    Request m_request;
    QUrl m_url;
    QUrl m_origin;
    QString m_detail;
    int m_redirects = 0;
    bool m_head = false;
    bool m_stopped = false;
    QNetworkAccessManager *m_nam = nullptr;
    QPointer<QNetworkReply> m_reply;
};

} // namespace velok::agent
