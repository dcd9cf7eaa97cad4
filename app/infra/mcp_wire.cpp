/*
 * Sends one JSON-RPC message by HTTP POST and turns whatever comes back into a single McpOutcome.
 * mcp_post checks the address and then waits for an McpExchange, whose transfer signals and timer
 * all lead to finish(), where the first result wins. The head settles auth errors, expired
 * sessions and notifications; otherwise the body is gathered and read as plain JSON or, through
 * parse_mcp_reply, as an event stream. The remaining functions format message bodies, tool results
 * and log lines.
 */
#include "infra/mcp_wire.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QFuture>
#include <QNetworkRequest>
#include <QPointer>
#include <QPromise>
#include <QTimer>
#include <qcoro/qcorofuture.h>

#include <ctime>

#include "core/files.h"
#include "core/http_status.h"
#include "core/text.h"
#include "core/utf8.h"

namespace velok::infra {

namespace {

// The sorted form of a kept-order value (nlohmann's plain json keeps its members sorted).
nlohmann::json sorted(const json &value)
{
    // Rebuilds the value at each level, so members of nested objects come out sorted too, while
    // arrays keep their order.
    if (value.is_object()) {
        nlohmann::json out = nlohmann::json::object();
        for (const auto &[k, v] : value.items())
            out[k] = sorted(v);
        return out;
    }
    if (value.is_array()) {
        nlohmann::json out = nlohmann::json::array();
        for (const json &v : value)
            out.push_back(sorted(v));
        return out;
    }
    return nlohmann::json::parse(value.dump());
}

bool visible_ascii(const QByteArray &value)
{
    for (char c : value) {
        const auto u = static_cast<unsigned char>(c);
        if (u != '\t' && (u < 32 || u > 126))
            return false;
    }
    return true;
}

std::string text_of(const QByteArray &bytes)
{
    return QString::fromUtf8(bytes).toStdString();
}

std::string status_text(int status)
{
    return std::to_string(status) + ' ' + std::string(core::http_reason_phrase(status));
}

McpError other(std::string text)
{
    return McpError { McpError::Kind::Other, std::move(text) };
}

// One request and its reply, driven by the reply's signals on the calling thread.
class McpExchange : public QObject
{
public:
    McpExchange(HttpClient &client, const InfraSession &session, McpRequest request)
        : m_request(std::move(request))
    {
        m_promise.start();
        m_sent_session = m_request.session_id.has_value();
        QNetworkRequest http { QUrl(QString::fromStdString(m_request.address)) };
        // The token goes to this address only, never to one an answer points at.
        http.setAttribute(
            QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
        http.setRawHeader("Content-Type", "application/json");
        http.setRawHeader("Accept", "application/json, text/event-stream");
        http.setRawHeader("Mirelo-Hash", QByteArray::fromStdString(session.hash));
        if (!session.access_token.empty()) {
            const QByteArray token = QByteArray::fromStdString(session.access_token);
            http.setRawHeader("Authorization", "Bearer " + token);
            http.setRawHeader("Cookie", "access_token=" + token);
        }
        if (m_request.session_id) {
            http.setRawHeader("Mcp-Session-Id", QByteArray::fromStdString(*m_request.session_id));
            http.setRawHeader("MCP-Protocol-Version", k_mcp_protocol_version);
        }
        // Limits the whole exchange: arriving data does not restart it, so with a limit of 8s a
        // reply that is still coming in after 8 seconds fails as well.
        m_timer.setSingleShot(true);
        connect(&m_timer, &QTimer::timeout, this, [this] { on_timeout(); });
        m_timer.start(m_request.limit);
        m_call = std::make_unique<net::Transfer>(
            client.request(http, "POST", QByteArray::fromStdString(mcp_message_body(m_request))));
        // The signals are connected before start(), so none is missed. The empty piece makes
        // on_data read the head at once, which lets a 401 or a notification finish without a body.
        connect(m_call.get(), &net::Transfer::headReceived, this, [this] { on_data({}); });
        connect(m_call.get(), &net::Transfer::bodyPiece, this,
            [this](const QByteArray &piece) { on_data(piece); });
        connect(m_call.get(), &net::Transfer::ended, this, [this] { on_finished(); });
        // Queued so that fail() runs from the event loop, after the constructor has returned and
        // mcp_post has taken its future.
        if (auto started = m_call->start(); !started)
            QMetaObject::invokeMethod(
                this, [this, text = started.error()] { fail(other(address() + ": " + text)); },
                Qt::QueuedConnection);
    }

    ~McpExchange() override { drop(); }

    QFuture<McpOutcome> future() { return m_promise.future(); }

private:
    const std::string &address() const { return m_request.address; }

    void finish(McpOutcome outcome)
    {
        // A timeout, a piece of data and the end of the transfer can each get here; only the first
        // counts, as the promise is finished once. m_done is set before drop() so that a signal
        // raised while the transfer is stopped is ignored.
        if (m_done)
            return;
        m_done = true;
        m_timer.stop();
        drop();
        m_promise.addResult(std::move(outcome));
        m_promise.finish();
    }
    void fail(McpError error) { finish(McpOutcome { std::move(error), nullptr, std::nullopt }); }

    void drop()
    {
        if (m_call)
            m_call->stop();
    }

    void on_timeout() { fail(other(address() + ": operation timed out")); }

    // Reads the head once it is there; decides what the status means.
    bool read_head()
    {
        // Returning true means that the status is known, not that the exchange goes on: the
        // branches below may already have called finish(), which is why on_data tests m_done a
        // second time.
        if (m_status)
            return true;
        if (m_call->status() == 0 || m_call->failure() != net::Failure::none)
            return false;
        m_status = m_call->status();
        const net::Headers &head = m_call->head();
        const std::optional<QByteArray> sid = net::header_value(head, "mcp-session-id");
        if (sid && visible_ascii(*sid))
            m_session_id = sid->toStdString();
        const QByteArray type = net::header_value(head, "content-type").value_or(QByteArray());
        m_stream = visible_ascii(type) && type.contains("text/event-stream");
        const int code = *m_status;
        // A 404 means an expired session only if this request carried a session id. The initialize
        // request carries none, so there it ends as an ordinary status failure.
        if (code == 401 || code == 403) {
            fail(McpError { McpError::Kind::Auth, status_text(code) });
        } else if (code == 404 && m_sent_session) {
            fail(McpError { McpError::Kind::SessionExpired, {} });
        } else if (code >= 200 && code <= 299 && !m_request.id) {
            // A notification has no id to wait for, so the status alone ends it. Past this point a
            // 2xx reply implies that m_request.id is set, and the body handling dereferences it
            // without a test.
            finish(McpOutcome { std::nullopt, nullptr, m_session_id });
        }
        return true;
    }

    void on_data(const QByteArray &piece)
    {
        if (m_done || !read_head() || m_done)
            return;
        m_body += piece;
        const int code = *m_status;
        // A UTF-8 character takes at most 4 bytes, so 300 * 4 + 4 = 1204 bytes hold 300 whole
        // characters even if the last one received is cut; the failure is then reported without
        // waiting for the rest.
        if (code < 200 || code > 299) {
            // Only the first 300 characters are shown: a few more bytes than that are enough.
            if (m_body.size() >= 300 * 4 + 4)
                status_failure();
            return;
        }
        if (m_body.size() > k_mcp_reply_limit) {
            fail(other(address() + ": the reply is larger than " + std::to_string(k_mcp_reply_limit)
                + " bytes"));
            return;
        }
        // Tries the whole body again on each piece, so the answer is taken as soon as it is there,
        // even if the server keeps the stream open. An incomplete last character is left out, and
        // a half-received event does not parse as JSON and waits for more data.
        if (m_stream) {
            const std::string text = text_of(m_body.left(qsizetype(core::whole_characters(
                std::string_view(m_body.constData(), size_t(m_body.size()))))));
            if (auto answer = parse_mcp_reply(text, *m_request.id))
                answered(*answer);
        }
    }

    void status_failure()
    {
        std::string body = text_of(m_body);
        body.resize(core::code_points_prefix(body, 300));
        const std::string text = address() + ": " + status_text(*m_status) + ' ' + body;
        fail(other(std::string(core::trim_white_space(text))));
    }

    void on_finished()
    {
        if (m_done)
            return;
        const bool head = m_status.has_value();
        if (!head) {
            fail(other(address() + ": " + m_call->failure_detail().toStdString()));
            return;
        }
        // The status is tested before the broken-off body, so an error status is reported even if
        // its body was cut short.
        const int code = *m_status;
        if (code < 200 || code > 299) {
            status_failure();
            return;
        }
        // A body that broke off is a failure of the reply, as is one the client could not read.
        if (m_call->failure() != net::Failure::none) {
            fail(other(address() + ": " + m_call->failure_detail().toStdString()));
            return;
        }
        if (m_stream) {
            if (auto answer = parse_mcp_reply(text_of(m_body) + "\n\n", *m_request.id))
                answered(*answer);
            else
                fail(other(address() + ": no answer to " + m_request.method));
            return;
        }
        const json message
            = json::parse(m_body.constData(), m_body.constData() + m_body.size(), nullptr, false);
        if (message.is_discarded()) {
            fail(other(address() + ": error decoding response body"));
            return;
        }
        answered(message);
    }

    void answered(const json &message)
    {
        if (message.is_object() && message.contains("error")) {
            const json &error = message["error"];
            std::string text = "error";
            if (error.is_object() && error.contains("message") && error["message"].is_string())
                text = error["message"].get<std::string>();
            // A token error can come inside a 200 reply; making it Auth lets the caller refresh
            // the token as it does after a 401.
            if (is_token_error(text))
                fail(McpError { McpError::Kind::Auth, text });
            else
                fail(other(m_request.method + ": " + text));
            return;
        }
        json result = nullptr;
        if (message.is_object() && message.contains("result"))
            result = message["result"];
        finish(McpOutcome { std::nullopt, std::move(result), m_session_id });
    }

    McpRequest m_request;
    QPromise<McpOutcome> m_promise;
    QTimer m_timer;
    std::unique_ptr<net::Transfer> m_call;
    std::optional<int> m_status;
    std::optional<std::string> m_session_id;
    QByteArray m_body;
    bool m_sent_session = false;
    bool m_stream = false;
    bool m_done = false;
};

} // namespace

std::string McpError::shown() const
{
    switch (kind) {
    case Kind::Auth:
        return "auth: " + text;
    case Kind::SessionExpired:
        return "session expired";
    case Kind::Other:
        break;
    }
    return text;
}

std::string sorted_compact(const json &value)
{
    return sorted(value).dump();
}

std::string mcp_message_body(const McpRequest &request)
{
    json message = json::object();
    if (request.id)
        message["id"] = *request.id;
    message["jsonrpc"] = "2.0";
    message["method"] = request.method;
    message["params"] = request.params;
    return sorted_compact(message);
}

QCoro::Task<McpOutcome> mcp_post(HttpClient &client, InfraSession session, McpRequest request)
{
    const QUrl url(QString::fromStdString(request.address), QUrl::StrictMode);
    const QString scheme = url.scheme();
    if (!url.isValid() || url.host().isEmpty()
        || (scheme != QLatin1String("http") && scheme != QLatin1String("https")))
        co_return McpOutcome { other(request.address + ": builder error, not an http(s) URL"),
            nullptr, std::nullopt };
    // Owned by this coroutine's frame until the result is read; if the coroutine is destroyed
    // while waiting, the destructor stops the transfer.
    auto exchange = std::make_unique<McpExchange>(client, session, std::move(request));
    QFuture<McpOutcome> done = exchange->future();
    co_await done;
    McpOutcome outcome = done.result();
    co_return outcome;
}

std::optional<json> parse_mcp_reply(std::string_view text, std::uint64_t id)
{
    std::string normal;
    normal.reserve(text.size());
    // CRLF becomes LF, so the search for a blank line below needs to look for one form only; a
    // lone CR stays.
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')
            continue;
        normal += text[i];
    }
    size_t start = 0;
    while (start <= normal.size()) {
        size_t end = normal.find("\n\n", start);
        if (end == std::string::npos)
            end = normal.size();
        const std::string_view block(normal.data() + start, end - start);
        // The data lines of a block are joined with a newline: data: { followed by data: "id":7}
        // gives a two-line text that parses to an object with id 7.
        std::string data;
        bool any = false;
        size_t line_start = 0;
        while (line_start <= block.size()) {
            size_t line_end = block.find('\n', line_start);
            if (line_end == std::string_view::npos)
                line_end = block.size();
            std::string_view line = block.substr(line_start, line_end - line_start);
            if (line.substr(0, 5) == "data:") {
                std::string_view rest = line.substr(5);
                size_t pos = 0;
                while (pos < rest.size()) {
                    size_t next = pos;
                    if (!core::is_white_space(core::next_code_point(rest, next)))
                        break;
                    pos = next;
                }
                if (any)
                    data += '\n';
                data += rest.substr(pos);
                any = true;
            }
            // On the last line line_end equals block.size(), so this steps one past it and ends
            // the loop; an empty block gets a single pass.
            line_start = line_end + 1;
        }
        if (any) {
            const json value = json::parse(data, nullptr, false);
            if (value.is_object() && value.contains("id")) {
                const json &v = value["id"];
                // In nlohmann's json is_number_integer() is true for unsigned numbers too, so the
                // second branch leaves them out and rejects negatives before the cast, which would
                // turn -1 into the largest uint64 value. An id sent as text, such as "7", does not
                // match, and the search goes on with the next block.
                const bool match = (v.is_number_unsigned() && v.get<std::uint64_t>() == id)
                    || (v.is_number_integer() && !v.is_number_unsigned()
                        && v.get<std::int64_t>() >= 0
                        && static_cast<std::uint64_t>(v.get<std::int64_t>()) == id);
                if (match)
                    return value;
            }
        }
        // The last block counts even without a blank line after it.
        if (end == normal.size())
            break;
        start = end + 2;
    }
    return std::nullopt;
}

bool is_token_error(std::string_view text)
{
    const QString lower = QString::fromUtf8(text.data(), qsizetype(text.size())).toLower();
    for (const char *word :
        { "invalid_token", "invalid token", "unauthorized", "token expired", "401" })
        if (lower.contains(QLatin1String(word)))
            return true;
    return false;
}

std::string mcp_result_text(const json &result)
{
    if (!result.is_object())
        return {};
    if (auto s = result.find("structuredContent"); s != result.end() && !s->is_null())
        return sorted_compact(*s);
    auto content = result.find("content");
    if (content == result.end() || !content->is_array())
        return {};
    std::string out;
    bool first = true;
    for (const json &item : *content) {
        // The newline is added before the item is looked at, so an unusable item leaves an empty
        // line. The text hi followed by an image item gives hi, a newline and [image].
        if (!first)
            out += '\n';
        first = false;
        if (!item.is_object() || !item.contains("type") || !item["type"].is_string())
            continue;
        const std::string type = item["type"].get<std::string>();
        if (type == "text") {
            if (item.contains("text") && item["text"].is_string())
                out += item["text"].get<std::string>();
        } else {
            out += '[' + type + ']';
        }
    }
    return out;
}

void append_mcp_log(const QString &folder, std::string_view message)
{
    if (folder.isEmpty())
        return;
    QDir().mkpath(folder);
    const QString path = QDir(folder).filePath(QStringLiteral("mcp.log"));
    // Over the limit the old file is deleted and a new one begun. The size is checked before
    // writing, so the file can pass the limit by the last line.
    const QFileInfo info(path);
    if (info.exists() && info.size() > k_mcp_log_limit)
        QFile::remove(path);
    const std::time_t now = std::time(nullptr);
    // std::time gives -1 on failure, which is written as 0.
    const long long seconds = now > 0 ? static_cast<long long>(now) : 0;
    core::append_to_file(path,
        "unix " + QByteArray::number(seconds) + ' '
            + QByteArray(message.data(), qsizetype(message.size())) + '\n');
}

} // namespace velok::infra
