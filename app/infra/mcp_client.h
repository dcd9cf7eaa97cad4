#pragma once

#include <qcoro/qcorotask.h>

#include <chrono>
#include <coroutine>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "core/source_text.h"
#include "infra/http_client.h"
#include "infra/mcp_wire.h"
#include "infra/session_rules.h"
#include "kernel/async_lock.h"

namespace velok::infra {

// The gateway client: one MCP session of the process, opened on the gateway's address with the
// signed-in user's token, and the two operations the front-end calls.

using McpClock = std::chrono::steady_clock;

// What the client needs of the program; the commands give the real ones, tests their own.
struct McpEnv
{
    std::function<QCoro::Task<std::optional<InfraSession>>()> session;
    std::function<QCoro::Task<RefreshOutcome>(InfraSession)> refresh;
    std::function<std::string()> mcp_url_setting; // `infraMcpUrl`, trimmed
    std::function<std::string(std::string_view source)> localize;
    std::function<void(const std::string &line)> log;
    std::function<HttpClient()> client;
    // Why the sign-in token may not go to an address, or nothing when it may.
    std::function<std::optional<std::string>(const std::string &address, const InfraSession &)>
        refuse_address;
    std::string version; // the program's, for "clientInfo"
    std::function<McpClock::time_point()> now;
};

struct McpSession
{
    std::string url;
    std::string token;
    std::vector<json> tools;
    std::optional<std::string> session_id;
    McpClock::time_point opened_at;
};

struct McpState
{
    std::string key;
    std::optional<McpSession> session;
    std::optional<std::pair<std::string, McpClock::time_point>> last_error;
    std::uint64_t next_id = 0;
};

// The state with its lock; one for the process, created on first use.
struct McpClient
{
    kernel::AsyncLock lock;
    McpState state;
};
McpClient &mcp_client();

inline constexpr auto k_mcp_reuse = std::chrono::seconds(600);
inline constexpr auto k_mcp_failure_memo = std::chrono::seconds(60);
inline constexpr int k_mcp_call_attempts = 3;
inline constexpr int k_mcp_list_pages = 20;

// Failure texts (Russian source texts, put into the interface language by `localize`).
inline constexpr std::string_view k_mcp_unreachable
    = core::source_text("Шлюз API инфраструктуры недоступен");
inline constexpr std::string_view k_mcp_no_answer
    = core::source_text("Шлюз API инфраструктуры не ответил");
inline constexpr std::string_view k_mcp_token_rejected
    = core::source_text("Токен доступа отклонён. Войдите в инфраструктуру снова.");
inline constexpr std::string_view k_mcp_address_refused
    = core::source_text("Вход передаётся только на адреса https в домене инфраструктуры");

// The signed-in session, or the text for "not configured" / "not signed in".
QCoro::Task<core::Result<InfraSession>> mcp_require_session(const McpEnv &env);

struct McpHandshake
{
    std::optional<std::string> session_id;
    std::vector<json> tools;
};
struct McpHandshakeOutcome
{
    std::optional<McpError> error;
    McpHandshake value;
};
// "initialize", "notifications/initialized" and "tools/list" page by page on one address.
QCoro::Task<McpHandshakeOutcome> mcp_handshake(
    const McpEnv &env, std::string address, InfraSession session, std::uint64_t &next_id);

// The candidate addresses: the setting alone when it is not empty, else the four labelled hosts.
std::vector<std::string> mcp_gateway_urls(const std::string &setting, const std::string &host);

// Why the sign-in token may not go to `address`: it must be https on the infrastructure's
// domain (or one of its subdomains), or in the self-test mode have the test base's origin.
std::optional<std::string> mcp_address_problem(const std::string &address,
    const std::string &infra_host, const std::optional<std::string> &selftest_base);

// Makes sure a session is open (the caller holds the lock); the session to send with, or the
// error text.
QCoro::Task<core::Result<InfraSession>> mcp_connect(const McpEnv &env, McpState &state, bool force);

// The bodies of `infra_mcp_tools` and `infra_mcp_call`; they take the client's lock and never
// fail: the answer is {ok, url, tools} / {ok, isError, text} or {ok false, error}.
QCoro::Task<json> mcp_list_tools(const McpEnv &env, McpClient &client, bool force);
QCoro::Task<json> mcp_call_tool(const McpEnv &env, McpClient &client, std::string name, json args);

// Sign-out: waits for a running command, then puts the initial state back.
QCoro::Task<void> mcp_reset(McpClient &client);

} // namespace velok::infra
