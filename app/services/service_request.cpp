#include "services/service_request.h"

#include <QFuture>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QPromise>
#include <QUrl>
#include <qcoro/qcorofuture.h>
#include <qcoro/qcoronetworkreply.h>

#include <algorithm>
#include <memory>
#include <mutex>

#include "infra/http_client.h"
#include "infra/infra_request.h"
#include "services/service_allow.h"

namespace velok::services {

namespace {

using namespace std::chrono_literals;

constexpr std::chrono::milliseconds k_multipart_limit = 600s;
constexpr std::chrono::milliseconds k_download_limit = 300s;
constexpr std::string_view k_download_prefix = "/storage/download/";

std::string upper(std::string text)
{
    for (char &c : text)
        if (c >= 'a' && c <= 'z')
            c = char(c - 'a' + 'A');
    return text;
}

// Qt 6.4: aborting inside the reply's own signal reports its error twice; the loop's next turn
// is soon enough.
void abort_later(QNetworkReply *reply)
{
    QMetaObject::invokeMethod(reply, &QNetworkReply::abort, Qt::QueuedConnection);
}

struct Attempt
{
    std::optional<ServiceReply> reply; // none: the request got no answer
    QString error;
};

// One request to one label; the body is read within the policy's bound.
QCoro::Task<Attempt> send_once(QNetworkAccessManager &manager, QNetworkRequest request,
    QByteArray method, QByteArray body, std::chrono::milliseconds limit, const ReadPolicy &policy)
{
    QNetworkReply *reply = manager.sendCustomRequest(request, method, body);
    // Nothing of this frame is touched once the reply is let go.
    std::unique_ptr<QNetworkReply, void (*)(QNetworkReply *)> owner(reply, [](QNetworkReply *r) {
        r->disconnect();
        r->deleteLater();
    });
    auto state = std::make_shared<ServiceReply>();
    auto head_seen = std::make_shared<bool>(false);
    QObject::connect(
        reply, &QNetworkReply::metaDataChanged, reply, [&policy, reply, state, head_seen] {
            const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
            if (*head_seen || !status.isValid())
                return;
            *head_seen = true;
            state->status = status.toInt();
            state->headers = reply->rawHeaderPairs();
            if (policy.keep_reading && !policy.keep_reading(state->status, state->headers)) {
                state->head_only = true;
                abort_later(reply);
            }
        });
    QObject::connect(
        reply, &QNetworkReply::downloadProgress, reply, [&policy, reply, state](qint64 got) {
            state->received = got;
            if (got > policy.body_limit && !state->over_limit) {
                state->over_limit = true;
                abort_later(reply);
            }
        });
    co_await qCoro(reply).waitForFinished(limit);
    if (!reply->isFinished()) {
        reply->abort();
        co_return Attempt { std::nullopt, QStringLiteral("operation timed out") };
    }
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (!status.isValid() && !*head_seen)
        co_return Attempt { std::nullopt, reply->errorString() };
    if (!*head_seen) {
        state->status = status.toInt();
        state->headers = reply->rawHeaderPairs();
    }
    if (!state->head_only) {
        state->body = reply->read(policy.body_limit + 1);
        state->received = std::max<qint64>(state->received, state->body.size());
        if (state->body.size() > policy.body_limit) {
            state->over_limit = true;
            state->body.truncate(policy.body_limit);
        }
        if (!state->over_limit && reply->error() != QNetworkReply::NoError
            && reply->error() < QNetworkReply::ContentAccessDenied)
            state->read_error = reply->errorString();
    }
    co_return Attempt { std::move(*state), {} };
}

} // namespace

std::optional<QByteArray> ServiceReply::header(const QByteArray &name) const
{
    const QByteArray wanted = name.toLower();
    for (const auto &[key, value] : headers)
        if (key.toLower() == wanted)
            return value;
    return std::nullopt;
}

QCoro::Task<core::Result<ServiceReply>> service_request(const SessionSource &source,
    std::string service, std::string method, std::string path, json query, ServiceRequestBody body,
    ReadPolicy policy)
{
    method = upper(std::move(method));
    if (!is_request_allowed(service, method, path))
        co_return core::fail("request not allowed: " + method + " " + service + " " + path);
    const ServiceRoute *route = service_route(service);
    if (!route)
        co_return core::fail("request not allowed: " + method + " " + service + " " + path);
    auto first = source.session();
    std::optional<infra::InfraSession> session = co_await first;
    if (!session)
        co_return core::fail(k_not_configured);
    if (session->access_token.empty())
        co_return core::fail(k_not_signed_in);

    const std::string target = std::string(route->prefix) + path + build_query_string(query);
    const infra::RequestKind kind
        = service == "mail" ? infra::RequestKind::MailApi : infra::RequestKind::ServiceApi;
    std::chrono::milliseconds limit = infra::k_http_limit;
    if (std::holds_alternative<MultipartForm>(body))
        limit = k_multipart_limit;
    if (path.starts_with(k_download_prefix))
        limit = k_download_limit;

    QNetworkAccessManager manager;
    const std::vector<std::string> labels = preferred_service_labels().order(*route);
    QString last_error;
    bool refreshed = false;
    for (size_t i = 0; i < labels.size(); ++i) {
        const std::string &label = labels[i];
        const bool more = i + 1 < labels.size();
        for (;;) {
            QNetworkRequest request(
                QUrl(QString::fromStdString(infra::service_url(label, session->host, target))));
            // Bearer first, then the cookie, the hash and the service's Accept.
            const infra::HeaderList headers = infra::credential_headers(*session, kind);
            for (const char *name : { "Authorization", "Cookie", "Mirelo-Hash", "Accept" })
                for (const auto &[key, value] : headers)
                    if (key == name)
                        request.setRawHeader(key, value);
            // The credentials go to this host only, never to wherever a redirect points.
            request.setAttribute(
                QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
            // As the shared client: the program's user agent, no cookie store of Qt's own.
            if (!source.user_agent.isEmpty())
                request.setRawHeader("User-Agent", source.user_agent);
            request.setAttribute(
                QNetworkRequest::CookieLoadControlAttribute, QNetworkRequest::Manual);
            request.setAttribute(
                QNetworkRequest::CookieSaveControlAttribute, QNetworkRequest::Manual);
            QByteArray bytes;
            if (const json *value = std::get_if<json>(&body)) {
                request.setRawHeader("Content-Type", "application/json");
                bytes = QByteArray::fromStdString(value->dump());
            } else if (const MultipartForm *form = std::get_if<MultipartForm>(&body)) {
                const QByteArray boundary = multipart_boundary();
                request.setRawHeader("Content-Type", "multipart/form-data; boundary=" + boundary);
                bytes = multipart_body(*form, boundary);
            }
            auto sent = send_once(
                manager, request, QByteArray::fromStdString(method), bytes, limit, policy);
            Attempt attempt = co_await sent;
            if (!attempt.reply) {
                last_error = QStringLiteral("Сервис недоступен: ") + attempt.error;
                break;
            }
            const int status = attempt.reply->status;
            if (status == 401 && !refreshed) {
                refreshed = true;
                auto refresh = source.refresh(*session);
                const infra::RefreshOutcome outcome = co_await refresh;
                if (outcome.session_ended)
                    co_return core::fail(infra::k_session_ended);
                if (outcome) {
                    auto again = source.session();
                    session = co_await again;
                    if (!session)
                        co_return core::fail(k_not_configured);
                    continue;
                }
            }
            if (status == 404 && more) {
                last_error = QString::fromStdString(label) + QStringLiteral(": 404");
                break;
            }
            remember_service_label(service, label);
            co_return std::move(*attempt.reply);
        }
    }
    co_return core::fail(last_error.toStdString());
}

struct RefreshGate::Flight
{
    QPromise<infra::RefreshOutcome> promise;
    QFuture<infra::RefreshOutcome> future;
};

QCoro::Task<infra::RefreshOutcome> RefreshGate::refresh(
    infra::InfraSession stale, Current current, Refresh run)
{
    std::shared_ptr<Flight> flight;
    bool lead = false;
    {
        std::lock_guard g(m_mutex);
        if (m_flight) {
            flight = m_flight;
        } else {
            flight = std::make_shared<Flight>();
            flight->future = flight->promise.future();
            flight->promise.start();
            m_flight = flight;
            lead = true;
        }
    }
    if (!lead) {
        QFuture<infra::RefreshOutcome> future = flight->future;
        auto wait = qCoro(future).waitForFinished();
        co_return co_await wait;
    }
    // Another request's refresh may already have replaced the token that met the 401.
    auto now_task = current();
    const std::optional<infra::InfraSession> now = co_await now_task;
    infra::RefreshOutcome ok;
    if (now && !now->access_token.empty() && now->access_token != stale.access_token) {
        ok.renewed = true;
    } else {
        auto task = run(std::move(stale));
        ok = co_await task;
    }
    {
        std::lock_guard g(m_mutex);
        m_flight.reset();
    }
    flight->promise.addResult(ok);
    flight->promise.finish();
    co_return ok;
}

} // namespace velok::services
