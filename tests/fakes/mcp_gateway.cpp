/*
 * Plays an MCP server that speaks JSON-RPC over HTTP. The handler parses and records a request,
 * `handle` decides the answer, and `sent` turns it into a TestServer reply, cut into pieces if
 * asked. The checks run in a fixed order: scripted replies, path, token, session, then the method
 * itself. Results go out as plain JSON or as an event stream, depending on `form`; refusals and
 * acknowledgements don't use the stream.
 */
#include "fakes/mcp_gateway.h"

#include <algorithm>

namespace velok::test {

std::string McpGateway::Request::method() const
{
    // Returns an empty name for a body that isn't an object or has no text method, such as a
    // client's own response.
    if (message.is_object() && message.contains("method") && message["method"].is_string())
        return message["method"].get<std::string>();
    return {};
}

QByteArray McpGateway::Request::header(const QByteArray &name) const
{
    for (const auto &[k, v] : headers)
        if (k == name)
            return v;
    return {};
}

bool McpGateway::Request::has_header(const QByteArray &name) const
{
    for (const auto &[k, v] : headers)
        if (k == name)
            return true;
    return false;
}

McpGateway::McpGateway(QByteArray path)
    : m_path(std::move(path))
{
    m_server.otherwise([this](const TestServer::Request &in) {
        Request request;
        request.path = in.path;
        for (const net::HttpHeader &h : in.headers)
            request.headers.emplaceBack(h.name.toLower(), h.value);
        request.body = in.body;
        // The last argument turns exceptions off, so bad JSON yields a discarded value. It is
        // replaced with null, which the later checks can query like a message without fields.
        request.message = json::parse(request.body.toStdString(), nullptr, false);
        if (request.message.is_discarded())
            request.message = nullptr;
        // Recorded before any check, so rejected requests can be counted too.
        m_requests.append(request);
        return handle(request);
    });
}

McpGateway::~McpGateway()
{
    // The handler captures `this`, so the server stops before the gateway goes away.
    m_server.close();
}

QByteArray McpGateway::base() const
{
    return m_server.url();
}

QByteArray McpGateway::url() const
{
    return base() + m_path;
}

QList<McpGateway::Request> McpGateway::requests(const std::string &method) const
{
    QList<Request> out;
    for (const Request &r : m_requests)
        if (r.method() == method)
            out.append(r);
    return out;
}

json McpGateway::text_result(const std::string &text, bool is_error)
{
    json r = json::object();
    r["content"] = json::array({ json { { "type", "text" }, { "text", text } } });
    // The field is present only on failure; a success leaves it out.
    if (is_error)
        r["isError"] = true;
    return r;
}

TestServer::Reply McpGateway::handle(const Request &request)
{
    const std::string method = request.method();
    // A scripted reply comes before the path, token and session checks, so a test can force any
    // outcome for a method. Each is used once, in order, and normal handling resumes when the list
    // is empty. A request without a method looks under the empty name.
    if (auto it = m_scripted.find(method); it != m_scripted.end() && !it->second.isEmpty())
        return sent(it->second.takeFirst(), false);
    // Decided before the token check, so other paths can be answered without authorization.
    if (request.path != m_path)
        return sent(
            other_paths ? other_paths(request) : Reply { 404, "text/plain", {}, "no such path" },
            false);
    if (request.header("authorization") != "Bearer " + accepted_token)
        return sent({ 401, "application/json", {}, R"({"error":"invalid_token"})" }, false);
    // With give_session on, methods other than initialize need an id issued earlier and otherwise
    // get 404. After that check, a message without an id is a notification and gets an empty 202.
    const QByteArray sid = request.header("mcp-session-id");
    Reply reply;
    json result = nullptr;
    if (method == "initialize") {
        if (give_session) {
            // The counter rises before use, so a repeated initialize gets a fresh session and
            // earlier ids stay valid while they remain in m_sessions.
            const QByteArray id = "s-" + QByteArray::number(++m_next_session);
            m_sessions.insert(id);
            reply.headers.emplaceBack("Mcp-Session-Id", id);
        }
        result = { { "protocolVersion", "2025-06-18" }, { "capabilities", json::object() },
            { "serverInfo", { { "name", "fake-gateway" }, { "version", "1" } } } };
    } else if (give_session && !m_sessions.contains(sid))
        return sent({ 404, "application/json", {}, R"({"error":"unknown session"})" }, false);
    else if (!request.message.contains("id"))
        return sent({ 202, {}, {}, {} }, false);
    else if (method == "tools/list") {
        // The cursor is the decimal index of the next tool. With 5 tools and a page_size of 2, the
        // pages start at 0, 2 and 4, and nextCursor is "2", then "4", then absent.
        size_t start = 0;
        const json &params = request.message["params"];
        if (params.is_object() && params.contains("cursor"))
            start = std::stoul(params["cursor"].get<std::string>());
        json page = json::array();
        for (size_t i = start; i < tools.size() && i < start + size_t(page_size); ++i)
            page.push_back(tools[i]);
        result = { { "tools", page } };
        // The strict comparison avoids a trailing empty page: 4 tools in pages of 2 end after the
        // second.
        if (start + size_t(page_size) < tools.size())
            result["nextCursor"] = std::to_string(start + size_t(page_size));
    } else if (method == "tools/call") {
        const json &params = request.message["params"];
        // A missing name is passed as an empty string and missing arguments as null. Without a
        // handler the call still succeeds as JSON-RPC, and the failure is reported inside the
        // result.
        result = on_call ? on_call(params.value("name", ""), params.value("arguments", json()))
                         : text_result("no handler", true);
    } else {
        result = nullptr;
    }
    // The request's id is returned unchanged, since a client pairs answers with calls by it.
    const json message
        = { { "jsonrpc", "2.0" }, { "id", request.message["id"] }, { "result", result } };
    if (form == Form::json) {
        reply.body = QByteArray::fromStdString(message.dump());
        return sent(reply, false);
    }
    reply.content_type = "text/event-stream; charset=utf-8";
    // A notification and a response with a foreign id precede the real answer, so a client that
    // takes the first event, or doesn't compare ids, fails.
    const json note = { { "jsonrpc", "2.0" }, { "method", "notifications/message" },
        { "params", { { "level", "info" }, { "data", "working" } } } };
    const json stray = { { "jsonrpc", "2.0" }, { "id", 999999 }, { "result", json::object() } };
    // The layout varies on purpose within what event streams allow: CRLF and LF line ends, a
    // comment, an id field, and "data:" with and without a space.
    reply.body = "event: message\r\ndata: " + QByteArray::fromStdString(note.dump())
        + "\r\n\r\n: a comment\n\nevent: message\nid: 1\ndata:"
        + QByteArray::fromStdString(stray.dump())
        + "\n\nevent: message\ndata: " + QByteArray::fromStdString(message.dump()) + "\n\n";
    return sent(reply, keep_open);
}

TestServer::Reply McpGateway::sent(const Reply &reply, bool stream_open) const
{
    // Only the start is compared, because the type may carry a charset. Scripted replies of this
    // type are chunked as well.
    const bool chunked = reply.content_type.startsWith("text/event-stream");
    TestServer::Reply out;
    out.status = reply.status;
    out.reason = "Fake";
    if (!reply.content_type.isEmpty())
        out.headers.emplaceBack("Content-Type", reply.content_type);
    out.headers.append(reply.headers);
    out.framing
        = chunked ? TestServer::Reply::Framing::chunked : TestServer::Reply::Framing::length;
    // The client has to let go of an open stream by itself.
    out.open = stream_open;
    // With piece_bytes at 4, a 10-byte body goes out as 4, 4 and 2 bytes, 20 ms apart after the
    // first. At 0 it is one piece; the minimum of 1 keeps the step positive, and an empty body
    // yields no pieces.
    const qsizetype step
        = piece_bytes > 0 ? piece_bytes : std::max<qsizetype>(1, reply.body.size());
    for (qsizetype at = 0; at < reply.body.size(); at += step)
        out.pieces.append({ reply.body.mid(at, step), at > 0 && piece_bytes > 0 ? 20 : 0 });
    return out;
}

} // namespace velok::test
