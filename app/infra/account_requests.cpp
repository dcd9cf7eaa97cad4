/*
 * Both proxies follow one path: upper-case the method, test it against the allow-list in the
 * account rules, pack the call into an AccountCall and hand it to send_account_call. That helper
 * translates it into an InfraCall, awaits the reply and shapes the answer for the page. The
 * proxies differ in the list they consult, in how the address is built from the session, and in
 * how a blank body is reported.
 */
#include "infra/account_requests.h"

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
    // Passed to account_answer_data: true makes a body of white space only come back as null,
    // false sends it on to the JSON parser.
    bool blank_is_null = false;
};

QCoro::Task<core::Result<json>> send_account_call(host::AppHost &app, AccountCall call)
{
    InfraCall request;
    request.kind = call.kind;
    request.method = QByteArray::fromStdString(call.method);
    // The address is computed from the session handed in, not fixed in advance, so it can follow
    // the tokens of that session. An empty optional means no address, for which url_error is the
    // message.
    request.url = [url = std::move(call.url)](const InfraSession &s) -> std::optional<QString> {
        const std::optional<std::string> found = url(s);
        return found ? std::optional(QString::fromStdString(*found)) : std::nullopt;
    };
    request.url_error = QStringLiteral("Не удалось определить сервер входа");
    // A null body sends neither content nor a content type. For other values the replace handler
    // puts U+FFFD in place of invalid UTF-8, where the default dump would throw.
    if (!call.body.is_null()) {
        request.body = QByteArray::fromStdString(
            call.body.dump(-1, ' ', false, json::error_handler_t::replace));
        request.content_type = "application/json";
    }
    auto sent = send_infra_request(app, std::move(request));
    const core::Result<HttpReply> reply = co_await sent;
    if (!reply)
        co_return core::fail(reply.error());
    // Only a missing answer is a failure. A 404, for example, still succeeds, with status 404 and
    // the body's data, and the page decides what it means.
    if (!reply->answered())
        co_return core::fail("Сервис недоступен: " + reply->error->toStdString());
    co_return json { { "status", reply->status },
        { "data", account_answer_data(reply->body, call.blank_is_null) } };
}

} // namespace

QCoro::Task<core::Result<json>> account_api(
    host::AppHost &app, std::string service, std::string method, std::string path, json body)
{
    // The same upper-cased string is checked and later sent, so the method that passed the list is
    // the method that goes out.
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
            // The realm's address is derived from the access token together with the
            // configuration. The path is simply appended, which works because every allowed path
            // begins with a slash.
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
