#include "agent/http_call.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTimer>

namespace velok::agent {

namespace {

constexpr qint64 k_read_buffer = 256 * 1024;

bool is_redirect(int status)
{
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Failures of the connection itself, as opposed to the status-derived errors that Qt also
// reports for replies with a 4xx or 5xx status.
bool is_transport_error(QNetworkReply::NetworkError e)
{
    const int code = int(e);
    return (code >= 1 && code < 200) || e == QNetworkReply::ProtocolUnknownError
        || e == QNetworkReply::ProtocolFailure;
}

bool same_origin(const QUrl &a, const QUrl &b)
{
    return a.scheme() == b.scheme() && a.host() == b.host()
        && a.port(a.scheme() == QLatin1String("https") ? 443 : 80)
        == b.port(b.scheme() == QLatin1String("https") ? 443 : 80);
}

std::string url_text(const QUrl &url)
{
    return url.toString(QUrl::FullyEncoded).toStdString();
}

} // namespace

HttpCall::HttpCall(Request request, QObject *parent)
    : QObject(parent)
    , m_request(std::move(request))
{ }

HttpCall::~HttpCall()
{
    stop();
}

core::Result<void> HttpCall::start()
{
    const QString text = QString::fromStdString(m_request.url);
    const QUrl url(text, QUrl::StrictMode);
    if (text.isEmpty() || !url.isValid() || url.isRelative())
        return core::fail("builder error");
    const QString scheme = url.scheme();
    if (url.host().isEmpty()
        || (scheme != QLatin1String("http") && scheme != QLatin1String("https")))
        return core::fail("builder error for url (" + url_text(url) + ")");
    m_url = url;
    m_origin = url;
    m_nam = new QNetworkAccessManager(this);
    m_nam->setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
    // The first signal comes from the event loop, as every later one does.
    QTimer::singleShot(0, this, [this] {
        if (!m_stopped)
            send();
    });
    return {};
}

void HttpCall::stop()
{
    m_stopped = true;
    drop_reply();
}

std::string HttpCall::failure_text(Failure kind) const
{
    switch (kind) {
    case Failure::send:
        return "error sending request for url (" + url_text(m_url) + ")";
    case Failure::redirect:
        return "error following redirect for url (" + url_text(m_url) + ")";
    case Failure::body:
        return "error decoding response body";
    }
    return {};
}

void HttpCall::send()
{
    QNetworkRequest req(m_url);
    req.setAttribute(
        QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    req.setAttribute(QNetworkRequest::CookieLoadControlAttribute, QNetworkRequest::Manual);
    req.setAttribute(QNetworkRequest::CookieSaveControlAttribute, QNetworkRequest::Manual);
    req.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
    req.setAttribute(QNetworkRequest::CacheSaveControlAttribute, false);
    req.setRawHeader("Accept", "*/*");
    // Asked for plainly, the body arrives as the server writes it, piece by piece.
    req.setRawHeader("Accept-Encoding", "identity");
    if (!m_request.bearer.empty() && same_origin(m_url, m_origin))
        req.setRawHeader("Authorization", QByteArray("Bearer ") + m_request.bearer.c_str());
    if (m_request.method == "POST") {
        if (!m_request.content_type.isEmpty())
            req.setHeader(QNetworkRequest::ContentTypeHeader, m_request.content_type);
        m_reply = m_nam->post(req, m_request.body);
    } else {
        m_reply = m_nam->get(req);
    }
    QNetworkReply *reply = m_reply;
    // Without a bound the network thread reads ahead of this one without limit; with it, a fast
    // server waits while the pieces already here are handed on.
    reply->setReadBufferSize(k_read_buffer);
    connect(reply, &QNetworkReply::metaDataChanged, this, &HttpCall::on_meta_data);
    connect(reply, &QIODevice::readyRead, this, &HttpCall::on_ready_read);
    connect(reply, &QNetworkReply::finished, this, &HttpCall::on_finished);
}

void HttpCall::drop_reply()
{
    if (!m_reply)
        return;
    QNetworkReply *reply = m_reply;
    m_reply = nullptr;
    reply->disconnect(this);
    reply->abort();
    reply->deleteLater();
}

void HttpCall::on_meta_data()
{
    if (m_head || !m_reply)
        return;
    const QVariant status = m_reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (!status.isValid())
        return;
    const int code = status.toInt();
    if (is_redirect(code) && m_reply->hasRawHeader("Location")) {
        follow_redirect(code);
        return;
    }
    m_head = true;
    emit headReceived(code);
}

bool HttpCall::follow_redirect(int status)
{
    const QUrl target = m_url.resolved(QUrl::fromEncoded(m_reply->rawHeader("Location")));
    const bool downgrade
        = m_url.scheme() == QLatin1String("https") && target.scheme() == QLatin1String("http");
    const bool usable = target.isValid() && !target.host().isEmpty()
        && (target.scheme() == QLatin1String("http") || target.scheme() == QLatin1String("https"));
    drop_reply();
    m_url = target;
    if (!usable || downgrade || m_redirects >= 10) {
        fail(Failure::redirect,
            downgrade ? QStringLiteral("redirect from https to http") : QStringLiteral("redirect"));
        return false;
    }
    ++m_redirects;
    // As browsers do: 303, and 301 or 302 after a POST, ask the new address with GET.
    if (status == 303 || ((status == 301 || status == 302) && m_request.method == "POST")) {
        m_request.method = "GET";
        m_request.body.clear();
        m_request.content_type.clear();
    }
    send();
    return true;
}

void HttpCall::on_ready_read()
{
    if (!m_reply)
        return;
    if (!m_head)
        on_meta_data();
    if (!m_head || !m_reply)
        return;
    const QByteArray piece = m_reply->readAll();
    if (!piece.isEmpty())
        emit bodyPiece(piece);
}

void HttpCall::on_finished()
{
    if (!m_reply)
        return;
    QNetworkReply *reply = m_reply;
    if (!m_head) {
        on_meta_data();
        if (!m_reply)
            return; // redirected, or stopped by a receiver
        if (!m_head) {
            const QString detail = reply->errorString();
            drop_reply();
            fail(Failure::send, detail);
            return;
        }
    }
    const QByteArray rest = reply->readAll();
    const QNetworkReply::NetworkError error = reply->error();
    const QString detail = reply->errorString();
    if (!rest.isEmpty())
        emit bodyPiece(rest);
    if (!m_reply)
        return;
    drop_reply();
    if (is_transport_error(error))
        fail(Failure::body, detail);
    else
        emit bodyEnded();
}

void HttpCall::fail(Failure kind, QString detail)
{
    m_detail = std::move(detail);
    if (!m_stopped)
        emit failed(kind);
}

} // namespace velok::agent
