#include "agent/llm_http.h"

#include <QFuture>
#include <QPromise>
#include <QTimer>
#include <qcoro/qcorofuture.h>

#include "agent/http_call.h"
#include "agent/utf8.h"

namespace velok::agent {

namespace {

using StreamOutcome = core::Result<LlmStreamResult>;

// One streamed request, from the POST to its result.
class ChatStream : public QObject
{
public:
    ChatStream(std::string url, std::string key, std::string body,
        std::shared_ptr<AbortHandle> abort, ChunkSink sink)
        : m_call({ "POST", std::move(url), std::move(key), "application/json",
            QByteArray::fromStdString(body) })
        , m_abort(std::move(abort))
        , m_sink(std::move(sink))
    {
        m_promise.start();
        connect(&m_call, &HttpCall::headReceived, this, [this](int status) { on_head(status); });
        connect(&m_call, &HttpCall::bodyPiece, this,
            [this](const QByteArray &piece) { on_piece(piece); });
        connect(&m_call, &HttpCall::bodyEnded, this, [this] { on_end(); });
        connect(
            &m_call, &HttpCall::failed, this, [this](HttpCall::Failure kind) { on_failed(kind); });
    }

    ~ChatStream() override { m_abort->set_waker(nullptr); }

    QFuture<StreamOutcome> run()
    {
        QFuture<StreamOutcome> future = m_promise.future();
        if (auto started = m_call.start(); !started) {
            finish(core::fail(started.error()));
            return future;
        }
        // The waker only posts; the handle calls it under its lock, so none runs after the
        // destructor has cleared it.
        m_abort->set_waker([this] {
            QMetaObject::invokeMethod(
                this, [this] { on_abort(); }, Qt::QueuedConnection);
        });
        if (m_abort->fired())
            QMetaObject::invokeMethod(
                this, [this] { on_abort(); }, Qt::QueuedConnection);
        return future;
    }

private:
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
        const std::string chunk = m_carry.push(std::string_view(piece.constData(), piece.size()));
        if (chunk.empty())
            return;
        if (auto sent = m_sink.chunk(chunk); !sent)
            finish(core::fail(sent.error()));
    }

    void on_end()
    {
        if (m_state == State::error_body) {
            finish(LlmStreamResult { m_status, lossy_utf8(m_error_body), false });
        } else if (m_state == State::streaming) {
            // An unfinished character at the very end is dropped.
            if (auto sent = m_sink.end(); !sent)
                finish(core::fail(sent.error()));
            else
                finish(LlmStreamResult { m_status, {}, false });
        }
    }

    void on_failed(HttpCall::Failure kind)
    {
        if (m_state == State::error_body)
            finish(LlmStreamResult { m_status, {}, false }); // an unreadable body counts as empty
        else if (m_state == State::streaming)
            finish(core::fail(m_call.failure_text(HttpCall::Failure::body)));
        else if (m_state == State::head)
            finish(core::fail(m_call.failure_text(kind)));
    }

    void on_abort()
    {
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
        m_state = State::done;
        m_call.stop();
        m_promise.addResult(std::move(outcome));
        m_promise.finish();
    }

    HttpCall m_call;
    std::shared_ptr<AbortHandle> m_abort;
    ChunkSink m_sink;
    QPromise<StreamOutcome> m_promise;
    State m_state = State::head;
    std::uint16_t m_status = 0;
    Utf8Carry m_carry;
    std::string m_error_body;
};

using ModelsOutcome = core::Result<std::vector<std::string>>;

// One model-list request with its time limit.
class ModelsFetch : public QObject
{
public:
    ModelsFetch(std::string url, std::string key, std::chrono::milliseconds limit)
        : m_text(url)
        , m_call({ "GET", std::move(url), std::move(key), {}, {} })
    {
        m_promise.start();
        m_timer.setSingleShot(true);
        m_timer.setInterval(limit);
        connect(&m_timer, &QTimer::timeout, this,
            [this] { finish(core::fail(m_text + ": operation timed out")); });
        connect(&m_call, &HttpCall::headReceived, this, [this](int status) { m_status = status; });
        connect(&m_call, &HttpCall::bodyPiece, this,
            [this](const QByteArray &piece) { m_body.append(piece); });
        connect(&m_call, &HttpCall::bodyEnded, this, [this] { on_end(true); });
        connect(&m_call, &HttpCall::failed, this, [this](HttpCall::Failure kind) {
            if (m_status)
                on_end(false);
            else
                finish(core::fail(m_text + ": " + transport_text(kind)));
        });
    }

    QFuture<ModelsOutcome> run()
    {
        QFuture<ModelsOutcome> future = m_promise.future();
        if (auto started = m_call.start(); !started) {
            finish(core::fail(m_text + ": " + started.error()));
            return future;
        }
        m_timer.start();
        return future;
    }

private:
    std::string transport_text(HttpCall::Failure kind) const
    {
        const std::string detail = m_call.failure_detail().toStdString();
        return detail.empty() ? m_call.failure_text(kind)
                              : m_call.failure_text(kind) + ": " + detail;
    }

    void on_end(bool read)
    {
        json body;
        if (read) {
            body = json::parse(
                m_body.constData(), m_body.constData() + m_body.size(), nullptr, false);
            if (body.is_discarded())
                body = nullptr;
        }
        if (m_status >= 200 && m_status <= 299)
            finish(parse_model_ids(body));
        else
            finish(core::fail(models_status_error(m_text, m_status, body)));
    }

    void finish(ModelsOutcome outcome)
    {
        if (m_done)
            return;
        m_done = true;
        m_timer.stop();
        m_call.stop();
        m_promise.addResult(std::move(outcome));
        m_promise.finish();
    }

    std::string m_text;
    HttpCall m_call;
    QTimer m_timer;
    QPromise<ModelsOutcome> m_promise;
    int m_status = 0;
    QByteArray m_body;
    bool m_done = false;
};

} // namespace

QCoro::Task<core::Result<LlmStreamResult>> stream_chat(std::string url, std::string key,
    std::string body, std::shared_ptr<AbortHandle> abort, ChunkSink sink)
{
    auto stream = std::make_unique<ChatStream>(
        std::move(url), std::move(key), std::move(body), std::move(abort), std::move(sink));
    QFuture<StreamOutcome> done = stream->run();
    StreamOutcome outcome = co_await done;
    co_return outcome;
}

QCoro::Task<core::Result<std::vector<std::string>>> fetch_model_ids(
    std::string url, std::string key, std::chrono::milliseconds limit)
{
    auto fetch = std::make_unique<ModelsFetch>(std::move(url), std::move(key), limit);
    QFuture<ModelsOutcome> done = fetch->run();
    ModelsOutcome outcome = co_await done;
    co_return outcome;
}

} // namespace velok::agent
