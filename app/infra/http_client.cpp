/*
 * Turns a QNetworkRequest into the net layer's own request, runs it and maps the reply to an
 * HttpReply. request() does the translation and can be used alone; send() adds the time limit and
 * waits for the whole answer. http_client() builds an instance from the user agent kept in the
 * application state.
 */
#include "infra/http_client.h"

#include "host/app_host.h"
#include "infra/session_rules.h"
#include "kernel/app_state.h"
#include "net/fetch.h"

namespace velok::infra {

QList<QByteArray> HttpReply::header_values(const QByteArray &name) const
{
    return net::header_values(headers, name);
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

net::Request HttpClient::request(
    const QNetworkRequest &request, QByteArray method, QByteArray body) const
{
    net::Request out;
    out.method = std::move(method);
    out.url = request.url();
    out.body = std::move(body);
    // The caller's User-Agent is dropped even when this client has none of its own, so the client
    // alone decides on that header.
    for (const QByteArray &name : request.rawHeaderList()) {
        const std::pair<QByteArray, QByteArray> header { name, request.rawHeader(name) };
        if (name.compare("User-Agent", Qt::CaseInsensitive) == 0)
            continue;
        out.headers.append(header);
    }
    if (!m_user_agent.isEmpty())
        out.headers.emplaceBack("User-Agent", m_user_agent);
    if (!request.hasRawHeader("Accept"))
        out.headers.emplaceBack("Accept", "*/*");
    // An unset attribute counts as follow; only an explicit ManualRedirectPolicy hands a 302 back
    // to the caller as the answer.
    const QVariant policy = request.attribute(QNetworkRequest::RedirectPolicyAttribute);
    const bool manual = policy.isValid() && policy.toInt() == QNetworkRequest::ManualRedirectPolicy;
    out.redirects = manual ? net::Redirects::none : net::Redirects::follow;
    // The caller's order stays as it is; the credentials, the configuration's hash among them,
    // go to the first origin alone, so a redirect that leaves it drops them for the rest of
    // the way.
    out.on_redirect = [home = out.url](const QUrl &to, net::Headers &headers) {
        // Each hop is compared with the first address, not with the hop before it.
        if (!net::same_origin(home, to)) {
            net::remove_header(headers, "Authorization");
            net::remove_header(headers, "Cookie");
            net::remove_header(headers, "Mirelo-Hash");
        }
        return true;
    };
    return out;
}

QCoro::Task<HttpReply> HttpClient::send(QNetworkRequest request, QByteArray method, QByteArray body,
    std::optional<std::chrono::milliseconds> limit)
{
    net::Request asked = this->request(request, std::move(method), std::move(body));
    asked.limit = limit.value_or(m_limit);
    auto fetching = net::fetch(std::move(asked));
    const net::Reply reply = co_await fetching;
    HttpReply out;
    // Checked ahead of the general failure so that timed_out gets set. A status such as 404 is an
    // answer and leaves error empty.
    if (reply.failure == net::Failure::timeout) {
        out.timed_out = true;
        out.error = QStringLiteral("operation timed out");
        co_return out;
    }
    if (!reply.answered()) {
        out.error = reply.detail;
        co_return out;
    }
    out.status = reply.status;
    out.reason = reply.reason;
    out.headers = reply.headers;
    out.body = reply.body;
    co_return out;
}

HttpClient http_client(host::AppHost &app)
{
    QByteArray agent = app.state<kernel::AppState>().user_agent.get().toUtf8();
    // With an empty agent, request() adds no User-Agent header.
    if (!is_valid_header_value(agent))
        agent.clear();
    return HttpClient(agent, k_http_limit);
}

} // namespace velok::infra
