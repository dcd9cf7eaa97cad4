/*
 * Talks to a chat service over HTTP: one path streams a POST's reply to a sink, the other GETs the
 * model list in one piece. `stream_chat` keeps a `ChatStream` in its coroutine frame and awaits
 * the future that `run` returns. Transfer signals and queued aborts drive that object from waiting
 * for the head to streaming or collecting an error body, and `finish` settles the future once,
 * whichever of them comes first. Both paths share the address check, the request builder and the
 * failure texts.
 */
#include "agent/llm_http.h"

#include <QFuture>
#include <QPromise>
#include <qcoro/qcorofuture.h>

#include "core/utf8.h"
#include "net/fetch.h"
#include "net/transfer.h"

namespace velok::agent {

namespace {

using StreamOutcome = core::Result<LlmStreamResult>;

std::string url_text(const QUrl &url)
{
    return url.toString(QUrl::FullyEncoded).toStdString();
}

// The address as the endpoint is asked, or the client's text for one it cannot ask.
core::Result<QUrl> endpoint_address(const std::string &text)
{
    // Strict parsing refuses a malformed address, where the tolerant mode would repair it and so
    // ask something other than what was given.
    const QUrl url(QString::fromStdString(text), QUrl::StrictMode);
    if (text.empty() || !url.isValid() || url.isRelative())
        return core::fail("builder error");
    if (url.host().isEmpty()
        || (url.scheme() != QLatin1String("http") && url.scheme() != QLatin1String("https")))
        return core::fail("builder error for url (" + url_text(url) + ")");
    return url;
}

// No time limit, no cookies, no compression asked for (the body arrives as the server writes
// it); redirects at most 10 in a row, never from https to http, the key only to the first
// origin.
net::Request endpoint_request(QByteArray method, QUrl url, const std::string &key, QByteArray body)
{
    net::Request request;
    request.method = std::move(method);
    request.url = std::move(url);
    // Pieces of the body go on as text the moment they arrive, so a compressed reply could not be
    // used.
    request.headers = { { "User-Agent", "Mozilla/5.0" }, { "Accept", "*/*" },
        { "Accept-Encoding", "identity" } };
    if (!body.isEmpty())
        request.headers.emplaceBack("Content-Type", "application/json");
    request.body = std::move(body);
    // The key travels apart from the ordinary headers, which is what lets it be held back from
    // another origin. An empty key adds no Authorization header at all.
    if (!key.empty())
        request.credentials = { { "Authorization", "Bearer " + QByteArray::fromStdString(key) } };
    request.redirects = net::Redirects::follow;
    return request;
}

std::string failure_text(net::Failure kind, const QUrl &url)
{
    switch (kind) {
    case net::Failure::redirect:
        return "error following redirect for url (" + url_text(url) + ")";
    case net::Failure::body:
        return "error decoding response body";
    case net::Failure::timeout:
        return "operation timed out";
    // A failure while sending or writing reads the same to the caller: no reply came.
    case net::Failure::send:
    case net::Failure::write:
    case net::Failure::none:
        break;
    }
    return "error sending request for url (" + url_text(url) + ")";
}

// One streamed request, from the POST to its result.
class ChatStream : public QObject
{
public:
    // A bad address cannot be reported from a constructor, so the parse result is stored and `run`
    // turns its error into the outcome.
    ChatStream(std::string url, std::string key, std::string body,
        std::shared_ptr<AbortHandle> abort, ChunkSink sink)
        : m_address(endpoint_address(url))
        , m_key(std::move(key))
        , m_body(QByteArray::fromStdString(body))
        , m_abort(std::move(abort))
        , m_sink(std::move(sink))
    {
        m_promise.start();
    }

    // Taking the handle's lock here waits out a `fire` under way. A call it has already queued is
    // dropped when the QObject base is destroyed.
    ~ChatStream() override { m_abort->set_waker(nullptr); }

    // Call once: it moves the body into the request. Failures found here also come through the
    // future, already finished, so the caller has a single place to look.
    QFuture<StreamOutcome> run()
    {
        QFuture<StreamOutcome> future = m_promise.future();
        if (!m_address) {
            finish(core::fail(m_address.error()));
            return future;
        }
        m_call = std::make_unique<net::Transfer>(
            endpoint_request("POST", *m_address, m_key, std::move(m_body)));
        connect(m_call.get(), &net::Transfer::headReceived, this,
            [this](int status) { on_head(status); });
        connect(m_call.get(), &net::Transfer::bodyPiece, this,
            [this](const QByteArray &piece) { on_piece(piece); });
        connect(m_call.get(), &net::Transfer::ended, this, [this] {
            if (m_call->failure() == net::Failure::none)
                on_end();
            else
                on_failed(m_call->failure());
        });
        if (auto started = m_call->start(); !started) {
            finish(core::fail(failure_text(net::Failure::send, *m_address)));
            return future;
        }
        // The waker only posts; the handle calls it under its lock, so none runs after the
        // destructor has cleared it.
        m_abort->set_waker([this] {
            // `fire` may run on any thread and holds the handle's lock. Queuing moves the work to
            // this object's thread and keeps `finish` from running under that lock.
            QMetaObject::invokeMethod(
                this, [this] { on_abort(); }, Qt::QueuedConnection);
        });
        // An abort fired before the waker was set woke nobody, so it is looked for afterwards;
        // checking first would leave a gap between the two steps. If both post, the second finds
        // the state done.
        if (m_abort->fired())
            QMetaObject::invokeMethod(
                this, [this] { on_abort(); }, Qt::QueuedConnection);
        return future;
    }

private:
    // The state decides what a signal means: a 2xx status leads to `streaming`, another to
    // `error_body`, and `done` makes late signals harmless.
    enum class State { head, streaming, error_body, done };

    void on_head(int status)
    {
        m_status = std::uint16_t(status);
        m_state = status >= 200 && status <= 299 ? State::streaming : State::error_body;
    }

    void on_piece(const QByteArray &piece)
    {
        if (m_state == State::error_body) {
            m_error_body.append(piece.constData(), size_t(piece.size()));
            return;
        }
        if (m_state != State::streaming)
            return;
        // A character cut by a piece boundary waits in the carry. If "é" arrives as C3 and then
        // A9, the first piece yields nothing for it and the second yields the whole character.
        const std::string chunk = m_carry.push(std::string_view(piece.constData(), piece.size()));
        if (chunk.empty())
            return;
        // Once the receiver refuses a chunk, finishing also stops the transfer, so the rest of the
        // reply is not read for nobody.
        if (auto sent = m_sink.chunk(chunk); !sent)
            finish(core::fail(sent.error()));
    }

    void on_end()
    {
        if (m_state == State::error_body) {
            // A non-2xx reply is a result, not a failure: the caller gets the status and the text,
            // with invalid bytes made valid UTF-8.
            finish(LlmStreamResult { m_status, core::lossy_utf8(m_error_body), false });
        } else if (m_state == State::streaming) {
            // An unfinished character at the very end is dropped.
            if (auto sent = m_sink.end(); !sent)
                finish(core::fail(sent.error()));
            else
                finish(LlmStreamResult { m_status, {}, false });
        }
    }

    // The same broken connection has three meanings: before the head the real kind is reported,
    // during the stream it is always a body failure, and after an error status the status alone is
    // still worth returning.
    void on_failed(net::Failure kind)
    {
        if (m_state == State::error_body)
            finish(LlmStreamResult { m_status, {}, false }); // an unreadable body counts as empty
        else if (m_state == State::streaming)
            finish(core::fail(failure_text(net::Failure::body, m_call->url())));
        else if (m_state == State::head)
            finish(core::fail(failure_text(kind, m_call->url())));
    }

    void on_abort()
    {
        // No status exists before the head, so 0 is given; an abort in mid-stream keeps the one
        // received, such as 200. Either way the sink's `end` is not called, since the reply is
        // incomplete.
        if (m_state == State::head)
            finish(LlmStreamResult { 0, {}, true });
        else if (m_state == State::streaming)
            finish(LlmStreamResult { m_status, {}, true });
        // While an error body is read the abort stays stored and changes nothing.
    }

    void finish(StreamOutcome outcome)
    {
        if (m_state == State::done)
            return;
        // Set before stopping the transfer, so that a signal raised by `stop` cannot finish a
        // second time. `m_call` is still null when the address was refused.
        m_state = State::done;
        if (m_call)
            m_call->stop();
        // The result must go in before `finish`, because a finished promise takes no more results.
        m_promise.addResult(std::move(outcome));
        m_promise.finish();
    }

    core::Result<QUrl> m_address;
    std::string m_key;
    QByteArray m_body;
    std::unique_ptr<net::Transfer> m_call;
    std::shared_ptr<AbortHandle> m_abort;
    ChunkSink m_sink;
    QPromise<StreamOutcome> m_promise;
    State m_state = State::head;
    std::uint16_t m_status = 0;
    core::Utf8Carry m_carry;
    std::string m_error_body;
};

} // namespace

QCoro::Task<core::Result<LlmStreamResult>> stream_chat(std::string url, std::string key,
    std::string body, std::shared_ptr<AbortHandle> abort, ChunkSink sink)
{
    auto stream = std::make_unique<ChatStream>(
        std::move(url), std::move(key), std::move(body), std::move(abort), std::move(sink));
    QFuture<StreamOutcome> done = stream->run();
    // `stream` has to live across this wait: the signals and the waker point into it. It is
    // destroyed when the coroutine ends, which also clears the waker.
    StreamOutcome outcome = co_await done;
    co_return outcome;
}

QCoro::Task<core::Result<std::vector<std::string>>> fetch_model_ids(
    std::string url, std::string key, std::chrono::milliseconds limit)
{
    const core::Result<QUrl> address = endpoint_address(url);
    if (!address)
        co_return core::fail(url + ": " + address.error());
    net::Request request = endpoint_request("GET", *address, key, {});
    // Unlike the stream, which may run as long as the model writes, this request has a deadline.
    request.limit = limit;
    auto fetching = net::fetch(std::move(request));
    const net::Reply reply = co_await fetching;
    if (reply.failure == net::Failure::timeout)
        co_return core::fail(url + ": operation timed out");
    if (!reply.answered()) {
        const std::string text = failure_text(reply.failure, reply.url);
        const std::string detail = reply.detail.toStdString();
        co_return core::fail(url + ": " + (detail.empty() ? text : text + ": " + detail));
    }
    // Null stands for a body that broke off or is not JSON. With a 2xx status that gives an empty
    // list, and otherwise an error without the server's message.
    json body = nullptr;
    if (reply.failure == net::Failure::none) {
        // The last argument turns exceptions off, so bad input comes back as a discarded value.
        body = json::parse(
            reply.body.constData(), reply.body.constData() + reply.body.size(), nullptr, false);
        if (body.is_discarded())
            body = nullptr;
    }
    if (reply.status >= 200 && reply.status <= 299)
        co_return parse_model_ids(body);
    co_return core::fail(models_status_error(url, reply.status, body));
}

} // namespace velok::agent
