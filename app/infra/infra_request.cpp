/*
 * Sends requests to the infrastructure with the session's credentials and renews the tokens once
 * after a 401. New tokens travel through the webview's cookie store: refresh_tokens writes them
 * there and send_infra_request then reads the session again. Refreshes and sign-outs share a
 * mutex, a running flag and a counter of sign-outs begun. A begin_sign_out that returned true
 * needs an end_sign_out, or later refreshes give up at once.
 */
#include "infra/infra_request.h"

#include <QtConcurrent/QtConcurrentRun>
#include <qcoro/qcorofuture.h>

#include <mutex>

#include "core/url.h"
#include "host/app_host.h"
#include "infra/cookie_store.h"
#include "infra/infra_log.h"
#include "infra/infra_state.h"
#include "infra/sign_out.h"
#include "infra/sign_out_gate.h"

namespace velok::infra {

namespace {

// Held by a refresh while it writes its cookies and by a sign-out while it starts.
std::mutex &cookie_write_mutex()
{
    static std::mutex m;
    return m;
}

// Counts the sign-outs begun; a refresh that sees another count drops its cookies.
std::atomic<unsigned> &sign_out_generation()
{
    static std::atomic<unsigned> generation { 0 };
    return generation;
}

InfraConfig config_of(const InfraSession &s)
{
    return InfraConfig { s.host, s.hash, s.client_id, s.client_secret, {} };
}

} // namespace

std::atomic<bool> &signing_out()
{
    static std::atomic<bool> flag { false };
    return flag;
}

// Returns false when a sign-out already runs; that caller must not call end_sign_out. The mutex
// makes this wait for a refresh that is in its cookie loop, and a refresh that takes the mutex
// afterwards sees the flag or the new count, so it writes none.
bool begin_sign_out()
{
    std::lock_guard g(cookie_write_mutex());
    if (signing_out().exchange(true))
        return false;
    ++sign_out_generation();
    return true;
}

// The counter keeps its new value, so a refresh sent before the sign-out still drops its cookies.
void end_sign_out()
{
    signing_out().store(false);
}

// Gives none only without a configuration. Absent tokens are left to the users of the session:
// signed_in checks the access token, refresh_tokens the refresh token.
QCoro::Task<std::optional<InfraSession>> infra_session(host::AppHost &app)
{
    const auto config = current_config(app);
    if (!config)
        co_return std::nullopt;
    auto read = read_webview_cookies(app);
    const QList<QNetworkCookie> cookies = co_await read;
    const SessionTokens tokens = session_tokens(cookies, *config);
    co_return InfraSession { config->host, config->hash, config->client_id, config->client_secret,
        tokens.access_token, tokens.refresh_token };
}

void apply_credentials(QNetworkRequest &request, const InfraSession &session, RequestKind kind)
{
    for (const auto &[name, value] : credential_headers(session, kind))
        request.setRawHeader(name, value);
}

QCoro::Task<RefreshOutcome> refresh_tokens(host::AppHost &app, InfraSession session)
{
    if (session.refresh_token.empty() || signing_out().load())
        co_return RefreshOutcome {};
    const unsigned generation = sign_out_generation().load();
    const QUrl url(QString::fromStdString(service_url("ssopwa", session.host, "/refresh-token/")));
    QNetworkRequest request(url);
    apply_credentials(request, session, RequestKind::TokenRefresh);
    request.setHeader(QNetworkRequest::ContentTypeHeader, "application/x-www-form-urlencoded");
    // The tokens go to this host only, not to wherever an answer points.
    request.setAttribute(
        QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    HttpClient client = http_client(app);
    auto sent = client.send(request, "POST", refresh_form(session));
    const HttpReply reply = co_await sent;
    if (!reply.answered())
        co_return RefreshOutcome {};
    if (refresh_refused(reply.status)) {
        // The cookies of the refusal are not written: the session's are all deleted, or, when
        // another refresh or a new sign-in has replaced them meanwhile, they stay as they are.
        auto ended = end_refused_session(app, session.refresh_token,
            QStringLiteral("%1 %2").arg(reply.status).arg(QString::fromLatin1(reply.reason)));
        const RefusedSession outcome = co_await ended;
        // Replaced counts as renewed, because the store then holds other tokens and
        // send_infra_request can read them and try again.
        co_return RefreshOutcome { outcome == RefusedSession::Replaced,
            outcome != RefusedSession::Replaced };
    }
    const RefreshOutcome ok { reply.status >= 200 && reply.status <= 299, false };
    const QList<QNetworkCookie> cookies = store_set_cookies(
        reply.header_values("set-cookie"), url.host().toStdString(), config_of(session));
    if (cookies.isEmpty())
        co_return ok;
    QUrl origin = url.adjusted(QUrl::RemovePath | QUrl::RemoveQuery | QUrl::RemoveFragment);
    host::AppHost *a = &app;
    // Runs on a pool thread, so waiting for the mutex does not block the calling one.
    QFuture<void> written = QtConcurrent::run([a, cookies, origin, generation] {
        std::lock_guard g(cookie_write_mutex());
        // The flag alone would miss a sign-out that began and ended while the request was under
        // way. If the count was 3 before sending and is 4 now, the flag is false again but the
        // cookies are still dropped.
        if (signing_out().load() || sign_out_generation().load() != generation) {
            qCInfo(lcInfra) << "a sign-out began during the token refresh; its tokens are dropped";
            return;
        }
        for (const QNetworkCookie &c : cookies)
            set_webview_cookie(*a, c, origin);
    });
    co_await written;
    co_return ok;
}

// The returned function owns copies of label and path and takes the host from the session it is
// called with. It never gives none, so a call that uses it does not fail with url_error.
std::function<std::optional<QString>(const InfraSession &)> service_address(
    QString label, QString path)
{
    return [label, path](const InfraSession &s) -> std::optional<QString> {
        return QString::fromStdString(service_url(label.toStdString(), s.host, path.toStdString()));
    };
}

// The loop sends at most twice: the first 401 sets `refreshed`, so a second 401 goes back to the
// caller as an ordinary reply.
QCoro::Task<core::Result<HttpReply>> send_infra_request(host::AppHost &app, InfraCall call)
{
    auto first = infra_session(app);
    core::Result<InfraSession> checked = signed_in(co_await first);
    if (!checked)
        co_return core::fail(checked.error());
    std::optional<InfraSession> session = std::move(*checked);
    bool refreshed = false;
    for (;;) {
        // Worked out anew on each pass, since the address may depend on the token that a refresh
        // has just replaced.
        const auto url = call.url ? call.url(*session) : std::nullopt;
        if (!url)
            co_return core::fail(call.url_error.toStdString());
        QNetworkRequest request { QUrl(*url) };
        apply_credentials(request, *session, call.kind);
        if (!call.content_type.isEmpty())
            request.setRawHeader("Content-Type", call.content_type);
        // setRawHeader replaces a header of the same name, so these win over the credentials and
        // content type set above.
        for (const auto &[name, value] : call.extra_headers)
            request.setRawHeader(name, value);
        if (!call.follow_redirects)
            request.setAttribute(
                QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
        HttpClient client = http_client(app);
        auto sent = client.send(request, call.method, call.body, call.limit);
        HttpReply reply = co_await sent;
        if (reply.status != 401 || refreshed || !refreshes_on_401(call.kind))
            co_return reply;
        refreshed = true;
        auto refresh = refresh_tokens(app, *session);
        const RefreshOutcome refreshed_tokens = co_await refresh;
        // Tested before the general failure, so the user is told to sign in again instead of the
        // caller getting the bare 401.
        if (refreshed_tokens.session_ended)
            co_return core::fail(k_session_ended);
        if (!refreshed_tokens)
            co_return reply;
        auto again = infra_session(app);
        session = co_await again;
        // The configuration may have gone during the refresh; the first 401 is then the answer.
        if (!session)
            co_return reply;
    }
}

} // namespace velok::infra
