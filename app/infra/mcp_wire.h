#pragma once

#include <QString>
#include <qcoro/qcorotask.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"
#include "infra/http_client.h"
#include "infra/session_rules.h"

namespace velok::infra {

// The wire of the gateway client: one JSON-RPC message as one POST of the Streamable HTTP
// transport, its reply as one JSON body or an event stream, and the client's log.

inline constexpr char k_mcp_protocol_version[] = "2025-06-18";
// Bytes of a reply kept at most; a longer one is a failure, not an exhaustion of memory.
inline constexpr qsizetype k_mcp_reply_limit = 16 * 1024 * 1024;
// "mcp.log" is started anew at the next entry once it is larger than this.
inline constexpr qint64 k_mcp_log_limit = 262'144;

struct McpError
{
    enum class Kind { Auth, SessionExpired, Other };
    Kind kind = Kind::Other;
    std::string text;

    // "auth: …", "session expired", or the text itself.
    std::string shown() const;
};

// What one request gave: the reply's `result` and session id, or why not.
struct McpOutcome
{
    std::optional<McpError> error;
    json result;
    std::optional<std::string> session_id;

    bool ok() const { return !error; }
};

struct McpRequest
{
    std::string address; // used as given
    std::optional<std::string> session_id;
    std::optional<std::uint64_t> id; // none: a notification
    std::chrono::milliseconds limit { 30'000 }; // the whole exchange, an event stream included
    std::string method;
    json params = json::object();
};

// The body: compact, members sorted by name at every level ("id" only with an id).
std::string mcp_message_body(const McpRequest &request);
// A JSON value written compactly with the members of every object sorted by name.
std::string sorted_compact(const json &value);

// Sends the request with the session's hash and access token. Never retries, refreshes or logs.
QCoro::Task<McpOutcome> mcp_post(HttpClient &client, InfraSession session, McpRequest request);

// The message of an event stream's text that answers `id`: the first event whose data is a JSON
// object with that non-negative integer "id"; none while there is none.
std::optional<json> parse_mcp_reply(std::string_view text, std::uint64_t id);

// Whether a text speaks of a rejected or expired token.
bool is_token_error(std::string_view text);

// The text of a "tools/call" result: its structured content as sorted compact JSON, else its
// content items one a line, else nothing.
std::string mcp_result_text(const json &result);

// Appends "unix <seconds> <message>" to "mcp.log" in the folder, after deleting a file grown past
// 256 KiB. Swallows every failure; nothing happens without a folder.
void append_mcp_log(const QString &folder, std::string_view message);

} // namespace velok::infra
