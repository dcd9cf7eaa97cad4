#include "infra/account_requests.h"

#include <QNetworkRequest>
#include <QUrl>

#include "infra/account_rules.h"
#include "infra/infra_request.h"
#include "infra/signout_rules.h"

namespace velok::infra {

namespace {

struct AccountCall
{
    RequestKind kind;
    // The address for a session; none: the realm could not be found.
    std::function<std::optional<std::string>(const InfraSession &)> url;
    std::string method;
    json body;
    bool blank_is_null = false;
};

QCoro::Task<core::Result<json>> send_account_call(host::AppHost &app, AccountCall call)
{
    auto read = infra_session(app);
    core::Result<InfraSession> checked = signed_in(co_await read);
    if (!checked)
        co_return core::fail(checked.error());
    std::optional<InfraSession> session = std::move(*checked);
    const QByteArray body = call.body.is_null()
        ? QByteArray()
        : QByteArray::fromStdString(call.body.dump(-1, ' ', false, json::error_handler_t::replace));
    for (int attempt = 0; attempt < 2; ++attempt) {
        const auto url = call.url(*session);
        if (!url)
            co_return core::fail("Не удалось определить сервер входа");
        QNetworkRequest request { QUrl(QString::fromStdString(*url)) };
        apply_credentials(request, *session, call.kind);
        if (!call.body.is_null())
            request.setRawHeader("Content-Type", "application/json");
        HttpClient client = http_client(app);
        auto sent = client.send(request, QByteArray::fromStdString(call.method), body);
        const HttpReply reply = co_await sent;
        if (!reply.answered())
            co_return core::fail("Сервис недоступен: " + reply.error->toStdString());
        if (reply.status == 401 && attempt == 0) {
            auto refresh = refresh_tokens(app, *session);
            const RefreshOutcome refreshed = co_await refresh;
            if (refreshed.session_ended)
                co_return core::fail(k_session_ended);
            if (refreshed) {
                auto again = infra_session(app);
                session = co_await again;
                if (!session)
                    co_return core::fail(k_not_configured);
                continue;
            }
        }
        co_return json { { "status", reply.status },
            { "data", account_answer_data(reply.body, call.blank_is_null) } };
    }
    co_return core::fail(k_not_configured); // not reached: the second attempt always answers
}

} // namespace

QCoro::Task<core::Result<json>> account_api(
    host::AppHost &app, std::string service, std::string method, std::string path, json body)
{
    const std::string upper = upper_method(method);
    if (!account_request_allowed(service, upper, path))
        co_return core::fail("request not allowed: " + upper + " " + service + path);
    AccountCall call { RequestKind::AccountApi,
        [service, path](const InfraSession &s) -> std::optional<std::string> {
            return service_url(service, s.host, path);
        },
        upper, std::move(body), false };
    auto sent = send_account_call(app, std::move(call));
    co_return co_await sent;
}

QCoro::Task<core::Result<json>> account_keycloak(
    host::AppHost &app, std::string method, std::string path, json body)
{
    const std::string upper = upper_method(method);
    if (!keycloak_request_allowed(upper, path))
        co_return core::fail("request not allowed: " + upper + " " + path);
    AccountCall call { RequestKind::KeycloakApi,
        [path](const InfraSession &s) -> std::optional<std::string> {
            const InfraConfig config { s.host, s.hash, s.client_id, s.client_secret, {} };
            const auto realm = keycloak_realm_url(s.access_token, config);
            if (!realm)
                return std::nullopt;
            return *realm + path;
        },
        upper, std::move(body), true };
    auto sent = send_account_call(app, std::move(call));
    co_return co_await sent;
}

} // namespace velok::infra
