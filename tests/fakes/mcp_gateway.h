#pragma once

#include <QByteArray>
#include <QList>
#include <QSet>

#include <functional>
#include <map>
#include <optional>
#include <string>

#include "core/json.h"
#include "fakes/test_server.h"

namespace velok::test {

// A loopback stand-in for the organisation's MCP gateway (Streamable HTTP): it hands out a
// session id on "initialize", wants it (and the bearer token it accepts) on every later
// request, lists its tools over pages and answers "tools/call" through a handler, as one JSON
// body or as an event stream. A test can script the next answers of a method, end every
// session, and keep a stream open after its answer. Every request is kept. Lives on the thread
// that made it.
class McpGateway : public QObject
{
    Q_OBJECT
public:
    struct Request
    {
        QByteArray path;
        QList<std::pair<QByteArray, QByteArray>> headers; // names in lower case, in order
        QByteArray body;
        json message; // the body parsed (null when it is no JSON)
        std::string method() const;
        QByteArray header(const QByteArray &name) const; // the first value, or empty
        bool has_header(const QByteArray &name) const;
    };
    // A scripted HTTP answer in place of the gateway's own.
    struct Reply
    {
        int status = 200;
        QByteArray content_type = "application/json";
        QList<std::pair<QByteArray, QByteArray>> headers;
        QByteArray body;
    };
    enum class Form { json, events };

    explicit McpGateway(QByteArray path = "/mcp");
    ~McpGateway() override;

    QByteArray url() const; // "http://127.0.0.1:<port>" + path
    QByteArray base() const; // "http://127.0.0.1:<port>"

    // The token the gateway takes ("Bearer <token>"); others get 401.
    QByteArray accepted_token = "T1";
    // Whether "initialize" hands out a session id.
    bool give_session = true;
    // How results are sent: one JSON body or an event stream (a notification, a message with
    // another id, then the answer).
    Form form = Form::json;
    // An event stream stays open after its answer.
    bool keep_open = false;
    // The stream goes out in pieces of this many bytes, 20 ms apart (0: at once).
    int piece_bytes = 0;
    // The tools, and how many go on one page of "tools/list".
    json tools = json::array();
    int page_size = 100;
    // "tools/call": the result for a name and its arguments.
    std::function<json(const std::string &name, const json &args)> on_call;
    // Answers for paths other than the gateway's (a sign-in page beside it, say).
    std::function<Reply(const Request &)> other_paths;

    // The next answers to a method, one per request, before the gateway's own.
    void script(const std::string &method, Reply reply) { m_scripted[method].append(reply); }
    // Every session given so far is unknown from now on (404).
    void end_sessions() { m_sessions.clear(); }

    const QList<Request> &requests() const { return m_requests; }
    QList<Request> requests(const std::string &method) const;
    void clear() { m_requests.clear(); }

    static json text_result(const std::string &text, bool is_error = false);

private:
    TestServer::Reply handle(const Request &request);
    TestServer::Reply sent(const Reply &reply, bool stream_open) const;

    TestServer m_server;
    QByteArray m_path;
    QList<Request> m_requests;
    std::map<std::string, QList<Reply>> m_scripted;
    QSet<QByteArray> m_sessions;
    int m_next_session = 0;
};

} // namespace velok::test
