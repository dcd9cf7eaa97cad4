/*
 * Sends a request to an infrastructure service with the session's credentials, trying the
 * service's host labels in turn and renewing the session at most once on a 401. service_request
 * consults the allow table first, then obtains the session, builds the target and loops over the
 * labels, while send_once performs each exchange. RefreshGate lets concurrent callers share one
 * renewal: the first runs it and the others wait for its outcome.
 */
#include "services/service_request.h"

#include <QFuture>
#include <QPromise>
#include <QUrl>
#include <qcoro/qcorofuture.h>

#include <algorithm>
#include <memory>
#include <mutex>

#include "infra/http_client.h"
#include "infra/infra_request.h"
#include "net/fetch.h"
#include "services/service_allow.h"

namespace velok::services {

namespace {

using namespace std::chrono_literals;

constexpr std::chrono::milliseconds k_multipart_limit = 600s;
constexpr std::chrono::milliseconds k_download_limit = 300s;
constexpr std::string_view k_download_prefix = "/storage/download/";

// Changes ASCII letters only, so the result does not depend on the locale.
std::string upper(std::string text)
{
    for (char &c : text)
        if (c >= 'a' && c <= 'z')
            c = char(c - 'a' + 'A');
    return text;
}

// Outcome of one exchange. The error text is filled only when there is no reply; an error status
// from the server still counts as a reply.
struct Attempt
{
    std::optional<ServiceReply> reply; // none: the request got no answer
    QString error;
};

// One request to one label; the body is read within the policy's bound.
QCoro::Task<Attempt> send_once(net::Request request, const ReadPolicy &policy)
{
    // Named: GCC 12 would destroy a braced policy made inside the co_await twice.
    net::ReadPolicy reading { policy.body_limit, policy.keep_reading };
    auto fetching = net::fetch(std::move(request), std::move(reading));
    const net::Reply reply = co_await fetching;
    // Tested first, so a timeout is reported with this text whatever detail the reply carries.
    if (reply.failure == net::Failure::timeout)
        co_return Attempt { std::nullopt, QStringLiteral("operation timed out") };
    if (!reply.answered())
        co_return Attempt { std::nullopt, reply.detail };
    ServiceReply out;
    out.status = reply.status;
    out.headers = reply.headers;
    out.body = reply.body;
    out.over_limit = reply.over_limit;
    out.received = reply.received;
    out.head_only = reply.head_only;
    // A failure while reading the body still counts as an answer: status and headers are kept, and
    // the reason goes into read_error.
    if (reply.failure == net::Failure::body)
        out.read_error = reply.detail;
    co_return Attempt { std::move(out), {} };
}

} // namespace

// Names are compared without regard to case, and the first match wins among duplicates. None means
// the header is absent, which differs from an empty value.
std::optional<QByteArray> ServiceReply::header(const QByteArray &name) const
{
    const QByteArray wanted = name.toLower();
    for (const auto &[key, value] : headers)
        if (key.toLower() == wanted)
            return value;
    return std::nullopt;
}

// The source is held by reference and used again after suspensions, so the caller must keep it
// alive until the task has finished. The other arguments are copied or moved into the coroutine.
QCoro::Task<core::Result<ServiceReply>> service_request(const SessionSource &source,
    std::string service, std::string method, std::string path, json query, ServiceRequestBody body,
    ReadPolicy policy)
{
    method = upper(std::move(method));
    // Runs after the method is upper-cased, because the table compares it exactly, and before the
    // route prefix and query are added, because the patterns hold bare paths.
    if (!is_request_allowed(service, method, path))
        co_return core::fail("request not allowed: " + method + " " + service + " " + path);
    const ServiceRoute *route = service_route(service);
    if (!route)
        co_return core::fail("request not allowed: " + method + " " + service + " " + path);
    auto first = source.session();
    core::Result<infra::InfraSession> checked = infra::signed_in(co_await first);
    if (!checked)
        co_return core::fail(checked.error());
    std::optional<infra::InfraSession> session = std::move(*checked);

    const std::string target = std::string(route->prefix) + path + build_query_string(query);
    const infra::RequestKind kind
        = service == "mail" ? infra::RequestKind::MailApi : infra::RequestKind::ServiceApi;
    std::chrono::milliseconds limit = infra::k_http_limit;
    if (std::holds_alternative<MultipartForm>(body))
        limit = k_multipart_limit;
    // Comes after the form test, so a download path sets the limit whatever the body is.
    if (path.starts_with(k_download_prefix))
        limit = k_download_limit;

    const std::vector<std::string> labels = preferred_service_labels().order(*route);
    QString last_error;
    // Kept outside the label loop, so the whole request gets one renewal. A second 401, from the
    // same label or a later one, is returned to the caller as the reply.
    bool refreshed = false;
    for (size_t i = 0; i < labels.size(); ++i) {
        const std::string &label = labels[i];
        const bool more = i + 1 < labels.size();
        // Repeats the same label only after a successful renewal; a break moves on to the next
        // label. The request is rebuilt in each round so that the retry carries the new session's
        // credentials.
        for (;;) {
            net::Request request;
            request.method = QByteArray::fromStdString(method);
            request.url
                = QUrl(QString::fromStdString(infra::service_url(label, session->host, target)));
            // Bearer first, then the cookie, the hash and the service's Accept. No redirect is
            // followed: the credentials go to this host only.
            const infra::HeaderList headers = infra::credential_headers(*session, kind);
            // Looping over the names on the outside fixes the order of the headers, whatever order
            // the list has, and drops any header not named here.
            for (const char *name : { "Authorization", "Cookie", "Mirelo-Hash", "Accept" })
                for (const auto &[key, value] : headers)
                    if (key == name)
                        request.headers.append({ key, value });
            // As the shared client: the program's user agent.
            if (!source.user_agent.isEmpty())
                request.headers.emplaceBack("User-Agent", source.user_agent);
            // A body that is neither JSON nor a form sends no content and no Content-Type.
            if (const json *value = std::get_if<json>(&body)) {
                request.headers.emplaceBack("Content-Type", "application/json");
                request.body = QByteArray::fromStdString(value->dump());
            } else if (const MultipartForm *form = std::get_if<MultipartForm>(&body)) {
                // The header and the body must use the same boundary, so it is made once per
                // attempt and passed to both.
                const QByteArray boundary = multipart_boundary();
                request.headers.emplaceBack(
                    "Content-Type", "multipart/form-data; boundary=" + boundary);
                request.body = multipart_body(*form, boundary);
            }
            request.limit = limit;
            auto sent = send_once(std::move(request), policy);
            Attempt attempt = co_await sent;
            // No answer at all leads to the next label. The error text reaches the caller only if
            // the labels run out.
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
                // If the renewal failed without ending the session, control falls through and the
                // 401 itself is returned.
                if (outcome) {
                    auto again = source.session();
                    session = co_await again;
                    if (!session)
                        co_return core::fail(infra::k_not_configured);
                    continue;
                }
            }
            // Another label may still know the path, so the 404 is passed over while labels
            // remain. With two labels, a 404 from the second is returned as the real answer.
            if (status == 404 && more) {
                last_error = QString::fromStdString(label) + QStringLiteral(": 404");
                break;
            }
            // Any status returned from here marks the label as the one that answered, error
            // statuses included.
            remember_service_label(service, label);
            co_return std::move(*attempt.reply);
        }
    }
    co_return core::fail(last_error.toStdString());
}

// State of one running renewal. It is shared by pointer, so it survives the gate letting go of it.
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
        // The lock covers only joining or creating the flight and is released before any co_await,
        // since the coroutine may resume on another thread and a mutex must be unlocked by the
        // thread that locked it.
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
        // Waiters receive the leader's outcome, and their own current and run functions are not
        // called.
        QFuture<infra::RefreshOutcome> future = flight->future;
        auto wait = qCoro(future).waitForFinished();
        co_return co_await wait;
    }
    // Another request's refresh may already have replaced the token that met the 401.
    auto now_task = current();
    const std::optional<infra::InfraSession> now = co_await now_task;
    infra::RefreshOutcome ok;
    // Say two requests met a 401 with token A, and the first has already finished renewing to B.
    // The second arrives with A as its stale token, finds B in place and reports success without
    // running another renewal.
    if (now && !now->access_token.empty() && now->access_token != stale.access_token) {
        ok.renewed = true;
    } else {
        auto task = run(std::move(stale));
        ok = co_await task;
    }
    {
        // Cleared before the result is published, so a caller arriving later starts a fresh flight
        // instead of joining a finished one. Those already waiting hold their own future.
        std::lock_guard g(m_mutex);
        m_flight.reset();
    }
    // The result has to be added before finish, which is what releases the waiters.
    flight->promise.addResult(ok);
    flight->promise.finish();
    co_return ok;
}

} // namespace velok::services
