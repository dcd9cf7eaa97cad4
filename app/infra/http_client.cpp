#include "infra/http_client.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <qcoro/qcoronetworkreply.h>

#include "core/http_status.h"
#include "host/app_host.h"
#include "infra/session_rules.h"
#include "kernel/app_state.h"

namespace velok::infra {

QList<QByteArray> HttpReply::header_values(const QByteArray &name) const
{
    QList<QByteArray> values;
    const QByteArray wanted = name.toLower();
    for (const auto &[key, value] : headers) {
        if (key.toLower() != wanted)
            continue;
        // Qt joins repeated headers: "set-cookie" lines with a line feed.
        if (wanted == "set-cookie")
            values += value.split('\n');
        else
            values.append(value);
    }
    return values;
}

QString http_outcome_text(const HttpReply &reply)
{
    if (reply.error)
        return QStringLiteral("error: ") + *reply.error;
    return QString::number(reply.status) + u' ' + QString::fromLatin1(reply.reason);
}

HttpClient::HttpClient(QByteArray user_agent, std::chrono::milliseconds limit)
    : m_user_agent(std::move(user_agent))
    , m_limit(limit)
{ }

HttpClient::~HttpClient() = default;
HttpClient::HttpClient(HttpClient &&) noexcept = default;
HttpClient &HttpClient::operator=(HttpClient &&) noexcept = default;

QNetworkAccessManager *HttpClient::manager()
{
    if (!m_manager)
        m_manager = std::make_unique<QNetworkAccessManager>();
    return m_manager.get();
}

void HttpClient::prepare(QNetworkRequest &request) const
{
    if (!m_user_agent.isEmpty())
        request.setRawHeader("User-Agent", m_user_agent);
    else
        request.setHeader(QNetworkRequest::UserAgentHeader, QVariant());
    request.setAttribute(QNetworkRequest::CookieLoadControlAttribute, QNetworkRequest::Manual);
    request.setAttribute(QNetworkRequest::CookieSaveControlAttribute, QNetworkRequest::Manual);
    if (!request.hasRawHeader("Accept"))
        request.setRawHeader("Accept", "*/*");
}

QCoro::Task<HttpReply> HttpClient::send(QNetworkRequest request, QByteArray method, QByteArray body,
    std::optional<std::chrono::milliseconds> limit)
{
    prepare(request);
    QNetworkReply *reply = manager()->sendCustomRequest(request, method, body);
    co_await qCoro(reply).waitForFinished(limit.value_or(m_limit));
    HttpReply out;
    if (!reply->isFinished()) {
        reply->abort();
        out.timed_out = true;
        out.error = QStringLiteral("operation timed out");
        reply->deleteLater();
        co_return out;
    }
    reply->deleteLater();
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (!status.isValid()) {
        out.error = reply->errorString();
        co_return out;
    }
    out.status = status.toInt();
    const std::string_view phrase = core::http_reason_phrase(out.status);
    out.reason = QByteArray(phrase.data(), qsizetype(phrase.size()));
    out.headers = reply->rawHeaderPairs();
    out.body = reply->readAll();
    co_return out;
}

HttpClient http_client(host::AppHost &app)
{
    QByteArray agent = app.state<kernel::AppState>().user_agent.get().toUtf8();
    if (!is_valid_header_value(agent))
        agent.clear();
    return HttpClient(agent, k_http_limit);
}

} // namespace velok::infra
