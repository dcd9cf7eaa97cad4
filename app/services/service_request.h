#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <qcoro/qcorotask.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "core/json.h"
#include "core/result.h"
#include "infra/session_rules.h"
#include "infra/signed_in.h"
#include "services/service_rules.h"

namespace velok::services {

// The body of a service request: none, one JSON value, or a multipart form rebuilt from its
// kept bytes for every attempt.
using ServiceRequestBody = std::variant<std::monostate, json, MultipartForm>;

// Where the requests take their session from, and how a 401 is cured. The program's one is
// the cookie store's session with a shared refresh; the tests give their own.
struct SessionSource
{
    std::function<QCoro::Task<std::optional<infra::InfraSession>>()> session;
    // New tokens for a session that met a 401, or the news that its session has ended.
    std::function<QCoro::Task<infra::RefreshOutcome>(infra::InfraSession)> refresh;
    QByteArray user_agent;
};

// How much of a reply to read. A reply whose head `keep_reading` refuses is dropped before its
// body comes; a body past `body_limit` bytes is cut there and marked.
struct ReadPolicy
{
    qint64 body_limit = 8 * 1024 * 1024;
    std::function<bool(int status, const QList<std::pair<QByteArray, QByteArray>> &headers)>
        keep_reading;
};

struct ServiceReply
{
    int status = 0;
    QList<std::pair<QByteArray, QByteArray>> headers;
    QByteArray body;
    bool over_limit = false; // the body went past the limit and was cut
    qint64 received = 0; // bytes of the body that arrived
    bool head_only = false; // the policy refused the head; no body was read
    std::optional<QString> read_error; // the body broke off
    std::optional<QByteArray> header(const QByteArray &name) const;
};

// The failure text of a body over the limit of `svc_api` and `svc_upload`.
inline constexpr char k_reply_too_large[] = "Ответ сервиса слишком велик (больше 8 МиБ)";

// The one road of the agent's service requests: the allow-list, the route, the session's
// credentials, the next host label on a 404 and one token refresh on a 401. Fails with
// `infra::k_session_ended` when that refresh is refused.
QCoro::Task<core::Result<ServiceReply>> service_request(const SessionSource &source,
    std::string service, std::string method, std::string path, json query, ServiceRequestBody body,
    ReadPolicy policy = {});

// Coalesces token refreshes: callers that meet a 401 while one refresh runs wait for it, and a
// caller whose token has already been replaced by someone else's refresh reads the new one
// without refreshing again (one-use refresh tokens would not survive a second refresh).
class RefreshGate
{
public:
    using Refresh = std::function<QCoro::Task<infra::RefreshOutcome>(infra::InfraSession)>;
    using Current = std::function<QCoro::Task<std::optional<infra::InfraSession>>()>;

    QCoro::Task<infra::RefreshOutcome> refresh(
        infra::InfraSession stale, Current current, Refresh run);

private:
    struct Flight;
    std::mutex m_mutex;
    std::shared_ptr<Flight> m_flight;
};

} // namespace velok::services
