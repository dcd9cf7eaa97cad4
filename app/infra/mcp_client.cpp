/*
 * Keeps one gateway session open and runs tool listings and tool calls over it. A command takes
 * the client's lock, and mcp_connect then reuses the stored session, answers from a remembered
 * failure, or tries the candidate addresses in turn through attempt() and mcp_handshake(). A
 * refused token leads to one refresh and a new try with the session read afresh. What the
 * successful handshake gave is kept in McpState, where the next command starts. Code that touches
 * McpState must hold the lock, since other work can run during a co_await.
 */
#include "infra/mcp_client.h"

#include <QTimer>
#include <QUrl>

#include <algorithm>

#include "core/text.h"
#include "infra/infra_request.h"

namespace velok::infra {

namespace {

using namespace std::chrono_literals;

McpClock::time_point now_of(const McpEnv &env)
{
    return env.now ? env.now() : McpClock::now();
}

// Increments first, so ids start at 1 and do not repeat until mcp_reset puts the counter back to
// 0; parse_mcp_reply finds the answer in a stream by this number.
std::uint64_t take_id(std::uint64_t &next_id)
{
    return ++next_id;
}

enum class AttemptEnd { opened, failed, stopped };

// One ensure's state: the session sent with, whether the tokens were refreshed, what failed.
struct Ensure
{
    InfraSession current;
    bool refreshed = false;
    std::vector<std::string> failures;
};

struct Attempt
{
    AttemptEnd end = AttemptEnd::failed;
    McpHandshake handshake;
    std::string stop_text;
};

// The handshake on one address; one token refresh per ensure after a refused token.
QCoro::Task<Attempt> attempt(
    const McpEnv &env, std::string address, Ensure &ensure, std::uint64_t &next_id)
{
    // Checked before anything is sent, because the handshake puts the access token into its
    // headers. A refused address counts as a failure and the next candidate gets its turn.
    if (env.refuse_address) {
        if (auto problem = env.refuse_address(address, ensure.current)) {
            ensure.failures.push_back(address + ": " + *problem);
            co_return Attempt {};
        }
    }
    // Runs at most twice: the second turn needs a successful refresh, after which ensure.refreshed
    // is true and another auth error ends the attempt. The flag belongs to the ensure, so an
    // address tried later gets no refresh of its own.
    for (;;) {
        auto shaking = mcp_handshake(env, address, ensure.current, next_id);
        McpHandshakeOutcome outcome = co_await std::move(shaking);
        if (!outcome.error)
            co_return Attempt { AttemptEnd::opened, std::move(outcome.value), {} };
        const McpError &error = *outcome.error;
        if (error.kind != McpError::Kind::Auth || ensure.refreshed) {
            ensure.failures.push_back(error.shown());
            co_return Attempt {};
        }
        ensure.refreshed = true;
        env.log(address + ": auth error (" + error.text + "), refreshing the token");
        auto refreshing = env.refresh(ensure.current);
        const RefreshOutcome refreshed = co_await std::move(refreshing);
        // No other address can be reached with a session the sign-on has ended.
        if (refreshed.session_ended)
            co_return Attempt { AttemptEnd::stopped, {}, env.localize(k_session_ended) };
        if (!refreshed) {
            ensure.failures.push_back(address + ": " + error.text);
            co_return Attempt {};
        }
        auto again = mcp_require_session(env);
        core::Result<InfraSession> session = co_await std::move(again);
        if (!session)
            co_return Attempt { AttemptEnd::stopped, {}, session.error() };
        ensure.current = std::move(*session);
    }
}

json failure(const std::string &text)
{
    json out = json::object();
    out["ok"] = false;
    out["error"] = text;
    return out;
}

} // namespace

McpClient &mcp_client()
{
    static McpClient client;
    return client;
}

QCoro::Task<core::Result<InfraSession>> mcp_require_session(const McpEnv &env)
{
    auto reading = env.session();
    core::Result<InfraSession> session = signed_in(co_await std::move(reading));
    if (!session)
        co_return core::fail(env.localize(session.error()));
    co_return std::move(*session);
}

// Stops at the first step that fails. The session id from the initialize reply goes with the later
// requests; initialize itself is sent without one.
QCoro::Task<McpHandshakeOutcome> mcp_handshake(
    const McpEnv &env, std::string address, InfraSession session, std::uint64_t &next_id)
{
    HttpClient client = env.client();
    json info = json::object();
    info["name"] = "velok-app";
    info["version"] = env.version;
    json params = json::object();
    params["capabilities"] = json::object();
    params["clientInfo"] = info;
    params["protocolVersion"] = k_mcp_protocol_version;
    auto init = mcp_post(
        client, session, { address, std::nullopt, take_id(next_id), 8s, "initialize", params });
    McpOutcome initialized = co_await std::move(init);
    if (!initialized.ok())
        co_return McpHandshakeOutcome { initialized.error, {} };
    const std::optional<std::string> sid = initialized.session_id;

    // Has no id, so mcp_post completes on the 2xx status and does not wait for a body.
    auto note = mcp_post(client, session,
        { address, sid, std::nullopt, 8s, "notifications/initialized", json::object() });
    McpOutcome noted = co_await std::move(note);
    if (!noted.ok())
        co_return McpHandshakeOutcome { noted.error, {} };

    std::vector<json> tools;
    std::optional<std::string> cursor;
    int pages = 0;
    // Each nextCursor is sent with the next request, and a page without one ends the loop. After
    // k_mcp_list_pages, 20, it ends even with a cursor left, so endless cursors cannot hold the
    // lock for ever; the tools gathered so far then count as the list.
    do {
        ++pages;
        json page_params = json::object();
        if (cursor)
            page_params["cursor"] = *cursor;
        auto listing = mcp_post(
            client, session, { address, sid, take_id(next_id), 15s, "tools/list", page_params });
        McpOutcome page = co_await std::move(listing);
        if (!page.ok())
            co_return McpHandshakeOutcome { page.error, {} };
        const json &result = page.result;
        if (result.is_object() && result.contains("tools") && result["tools"].is_array())
            for (const json &tool : result["tools"])
                tools.push_back(tool);
        cursor.reset();
        if (result.is_object() && result.contains("nextCursor") && result["nextCursor"].is_string())
            cursor = result["nextCursor"].get<std::string>();
    } while (cursor && pages < k_mcp_list_pages);

    env.log("connected " + address + ": " + std::to_string(tools.size()) + " tools");
    co_return McpHandshakeOutcome { std::nullopt, McpHandshake { sid, std::move(tools) } };
}

std::vector<std::string> mcp_gateway_urls(const std::string &setting, const std::string &host)
{
    const std::string_view trimmed = core::trim_white_space(setting);
    if (!trimmed.empty())
        return { std::string(trimmed) };
    std::vector<std::string> out;
    for (const char *label : { "mcp", "mcp-gateway", "api-gateway", "gateway" })
        out.push_back(service_url(label, host, "/mcp"));
    return out;
}

std::optional<std::string> mcp_address_problem(const std::string &address,
    const std::string &infra_host, const std::optional<std::string> &selftest_base)
{
    const QUrl url(QString::fromStdString(address), QUrl::StrictMode);
    if (!url.isValid())
        return std::string(k_mcp_address_refused);
    if (selftest_base) {
        const QUrl base(QString::fromStdString(*selftest_base));
        if (url.scheme() == base.scheme() && url.host() == base.host()
            && url.port(-1) == base.port(-1))
            return std::nullopt;
    }
    const std::string host = url.host().toLower().toStdString();
    std::string domain = QString::fromStdString(infra_host).toLower().toStdString();
    // The character before the suffix must be a dot. For the domain a.b, the host mcp.a.b has
    // length 7 and index 7 - 3 - 1 = 3 holds the dot, so it passes; xa.b has x at index 0 and is
    // refused. An empty domain matches nothing.
    const bool on_domain = !domain.empty()
        && (host == domain
            || (host.size() > domain.size() && host.ends_with(domain)
                && host[host.size() - domain.size() - 1] == '.'));
    if (url.scheme() == QLatin1String("https") && on_domain && url.userInfo().isEmpty())
        return std::nullopt;
    return std::string(k_mcp_address_refused);
}

QCoro::Task<core::Result<InfraSession>> mcp_connect(const McpEnv &env, McpState &state, bool force)
{
    auto requiring = mcp_require_session(env);
    core::Result<InfraSession> signed_in = co_await std::move(requiring);
    if (!signed_in)
        co_return core::fail(signed_in.error());
    const InfraSession session = *signed_in;
    const std::string setting = env.mcp_url_setting();
    // The stored session and the remembered error belong to this pair; when the host or the
    // setting changes both are dropped, so an old failure does not block a new address.
    const std::string key = session.host + "|" + setting;
    if (key != state.key) {
        state.key = key;
        state.session.reset();
        state.last_error.reset();
    }
    const auto now = now_of(env);
    // The token must still be the one the session was opened with, so a token changed elsewhere
    // leads to a new handshake. A session opened 599 seconds ago is reused, one opened 600 seconds
    // ago is not. A failure is repeated from memory for under 60 seconds, which spares the caller
    // another round of timeouts; force skips both shortcuts.
    if (!force) {
        if (state.session && state.session->token == session.access_token
            && now - state.session->opened_at < k_mcp_reuse)
            co_return session;
        if (state.last_error && now - state.last_error->second < k_mcp_failure_memo)
            co_return core::fail(state.last_error->first);
    }
    std::vector<std::string> candidates = mcp_gateway_urls(setting, session.host);
    // Puts the address that worked last in front and keeps the others in order: with candidates a,
    // b, c, d and c stored, the rotation gives c, a, b, d.
    if (state.session) {
        auto it = std::find(candidates.begin(), candidates.end(), state.session->url);
        if (it != candidates.end())
            std::rotate(candidates.begin(), it, it + 1);
    }
    // Comes after the rotation, which still reads the old url. From here until a handshake
    // succeeds no session is stored, so a failed ensure leaves no stale one behind.
    state.session.reset();
    Ensure ensure { session, false, {} };
    for (const std::string &address : candidates) {
        auto trying = attempt(env, address, ensure, state.next_id);
        Attempt outcome = co_await std::move(trying);
        // Not stored in last_error, so a user who signs in again need not wait out the failure
        // memo.
        if (outcome.end == AttemptEnd::stopped)
            co_return core::fail(outcome.stop_text);
        if (outcome.end == AttemptEnd::opened) {
            state.session = McpSession { address, ensure.current.access_token,
                std::move(outcome.handshake.tools), outcome.handshake.session_id, now_of(env) };
            state.last_error.reset();
            co_return ensure.current;
        }
    }
    std::string joined;
    for (const std::string &f : ensure.failures)
        joined += (joined.empty() ? "" : "; ") + f;
    const std::string error = env.localize(k_mcp_unreachable) + " (" + joined + ")";
    env.log(error);
    state.last_error = std::make_pair(error, now_of(env));
    co_return core::fail(error);
}

QCoro::Task<json> mcp_list_tools(const McpEnv &env, McpClient &client, bool force)
{
    auto waiting = client.lock.lock();
    // The guard stays in the coroutine frame across the waits below, so commands run one after
    // another and McpState does not change under them.
    const kernel::AsyncLock::Guard guard = co_await waiting;
    auto connecting = mcp_connect(env, client.state, force);
    core::Result<InfraSession> connected = co_await std::move(connecting);
    if (!connected)
        co_return failure(connected.error());
    json out = json::object();
    out["ok"] = true;
    out["url"] = client.state.session->url;
    json tools = json::array();
    for (const json &tool : client.state.session->tools)
        tools.push_back(tool);
    out["tools"] = std::move(tools);
    co_return out;
}

QCoro::Task<json> mcp_call_tool(const McpEnv &env, McpClient &client, std::string name, json args)
{
    auto waiting = client.lock.lock();
    const kernel::AsyncLock::Guard guard = co_await waiting;
    McpState &state = client.state;
    bool token_refreshed = false;
    // Each continue uses up one of the three attempts: an expired session on attempt 0, a refused
    // token on attempt 1 and an answer on attempt 2 still succeeds, while three expired sessions
    // in a row end in k_mcp_no_answer.
    for (int attempt_no = 0; attempt_no < k_mcp_call_attempts; ++attempt_no) {
        // Later attempts force a new handshake. After an expired session the token is unchanged
        // and the stored session can still look young enough, so without force it would be picked
        // again.
        auto connecting = mcp_connect(env, state, attempt_no > 0);
        core::Result<InfraSession> connected = co_await std::move(connecting);
        if (!connected)
            co_return failure(connected.error());
        // Refers into state.session, which the next mcp_connect may reset; it must not be used
        // beyond this turn of the loop.
        const McpSession &session = *state.session;
        json params = json::object();
        params["arguments"] = args;
        params["name"] = name;
        HttpClient http = env.client();
        auto calling = mcp_post(http, *connected,
            { session.url, session.session_id, take_id(state.next_id), 90s, "tools/call", params });
        McpOutcome outcome = co_await std::move(calling);
        if (outcome.error) {
            const McpError &error = *outcome.error;
            if (error.kind == McpError::Kind::Auth && !token_refreshed) {
                token_refreshed = true;
                env.log("call " + name + ": auth error (" + error.text + "), refreshing");
                auto refreshing = env.refresh(*connected);
                const RefreshOutcome refreshed = co_await std::move(refreshing);
                if (refreshed)
                    continue;
                if (refreshed.session_ended)
                    co_return failure(env.localize(k_session_ended));
                co_return failure(env.localize(k_mcp_token_rejected) + " (" + error.text + ")");
            }
            if (error.kind == McpError::Kind::SessionExpired) {
                env.log("call " + name + ": session expired, reconnecting");
                continue;
            }
            env.log("call " + name + ": " + error.shown());
            co_return failure(error.shown());
        }
        const std::string text = mcp_result_text(outcome.result);
        const bool is_error = outcome.result.is_object() && outcome.result.contains("isError")
            && outcome.result["isError"].is_boolean() && outcome.result["isError"].get<bool>();
        // A bad token can also be reported inside a normal tool result, so the text is checked as
        // well. If the refresh fails without the sign-on having ended, or was already spent, the
        // tool's own error text is returned.
        if (is_error && is_token_error(text) && !token_refreshed) {
            token_refreshed = true;
            env.log("call " + name + ": token rejected, refreshing");
            auto refreshing = env.refresh(*connected);
            const RefreshOutcome refreshed = co_await std::move(refreshing);
            if (refreshed)
                continue;
            if (refreshed.session_ended)
                co_return failure(env.localize(k_session_ended));
        }
        env.log("call " + name + ": " + (is_error ? "tool error" : "ok"));
        json out = json::object();
        out["ok"] = true;
        out["isError"] = is_error;
        out["text"] = text;
        co_return out;
    }
    co_return failure(env.localize(k_mcp_no_answer));
}

QCoro::Task<void> mcp_reset(McpClient &client)
{
    auto waiting = client.lock.lock();
    const kernel::AsyncLock::Guard guard = co_await waiting;
    // Waiting for the lock keeps a running call from writing its session back after the reset.
    client.state = McpState {};
}

} // namespace velok::infra
