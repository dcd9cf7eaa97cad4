/*
 * Opens a WebSocket to the messenger service and turns its Qt signals into something coroutines
 * can await. messenger_connect checks the address and headers, waits for the handshake and hands
 * the open socket to a MessengerSocket. That object queues frames and the end of the connection
 * through push(), and next() takes them out in order of arrival. Both waits rest on Waiter, which
 * remembers no wake-up that comes while nobody waits, so each caller loops and tests its own
 * condition again.
 */
#include "messenger/connection.h"

#include <QNetworkRequest>
#include <QUrl>
#include <QWebSocketHandshakeOptions>

#include "messenger/texts.h"
#include "messenger/timings.h"

namespace velok::messenger {

using namespace std::chrono_literals;

// One instance is shared by the whole process and handed out by reference, so a changed limit
// applies to later waits.
MessengerTimings &messenger_timings()
{
    static MessengerTimings timings;
    return timings;
}

namespace {

std::string replace_first(std::string s, std::string_view from, std::string_view to)
{
    if (const size_t pos = s.find(from); pos != std::string::npos)
        s.replace(pos, from.size(), to);
    return s;
}

} // namespace

Waiter::Waiter()
{
    // The limit and an outside signal both end in wake(), so there is a single path by which a
    // coroutine resumes.
    m_timer.setSingleShot(true);
    connect(&m_timer, &QTimer::timeout, this, &Waiter::wake);
}

Waiter::Awaiter Waiter::wait(std::chrono::milliseconds limit)
{
    // The timer starts before the handle is stored. Its timeout needs the event loop, so the
    // result has to be awaited at once.
    m_timer.start(limit);
    return Awaiter { this };
}

void Waiter::wake()
{
    m_timer.stop();
    // Clearing the handle first means a second wake before the queued call runs cannot resume the
    // coroutine twice. With this object as context, Qt drops the call if the Waiter is destroyed
    // before it.
    if (auto h = std::exchange(m_handle, nullptr))
        QMetaObject::invokeMethod(
            this, [h] { h.resume(); }, Qt::QueuedConnection);
}

MessengerSocket::MessengerSocket(std::unique_ptr<QWebSocket> ws)
    : m_ws(std::move(ws))
{
    connect(m_ws.get(), &QWebSocket::textMessageReceived, this, [this](const QString &text) {
        push({ Event::frame, text });
    });
    connect(m_ws.get(), &QWebSocket::disconnected, this, [this] { push({ Event::ended, {} }); });
    connect(m_ws.get(), qOverload<QAbstractSocket::SocketError>(&QWebSocket::error), this,
        [this](QAbstractSocket::SocketError) {
            push({ Event::failed, m_ws->errorString() });
        });
}

MessengerSocket::~MessengerSocket()
{
    // Aborting can emit signals, so the handlers are removed first and nothing reaches push()
    // during destruction.
    m_ws->disconnect(this);
    m_ws->abort();
}

void MessengerSocket::push(Event e)
{
    // The first end or failure is the last event queued: a failure followed by a disconnect is
    // reported only as the failure.
    if (m_ended)
        return;
    m_ended = e.kind != Event::frame;
    m_events.push_back(std::move(e));
    m_waiter.wake();
}

QCoro::Task<std::optional<MessengerSocket::Event>> MessengerSocket::next(
    std::chrono::steady_clock::time_point deadline)
{
    // Queued events are delivered even after the deadline, which is checked only while the queue
    // is empty. Once the final event has been taken, further calls report the end at once.
    while (m_events.empty()) {
        if (m_ended)
            co_return Event { Event::ended, {} };
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left <= 0ms)
            co_return std::nullopt;
        auto waited = m_waiter.wait(left);
        co_await waited;
    }
    Event e = std::move(m_events.front());
    m_events.pop_front();
    co_return e;
}

void MessengerSocket::close_now()
{
    if (m_ws->state() == QAbstractSocket::ConnectedState) {
        // Qt 6.4 writes a status code into every close frame; 1000 says no more than none.
        m_ws->close();
        // Writes the close frame out now, since the destructor aborts the connection.
        m_ws->flush();
    }
}

core::Result<std::string> header_value(std::string_view text)
{
    // The cast keeps bytes above 0x7F, negative where char is signed, from counting as control
    // characters. Line breaks are refused because they would end the header.
    for (char c : text)
        if ((uint8_t(c) < 0x20 && c != '\t') || c == 0x7F)
            return core::fail("bad header");
    return std::string(text);
}

std::string messenger_ws_address(std::string_view service_url)
{
    return replace_first(
        replace_first(std::string(service_url), "https://", "wss://"), "http://", "ws://");
}

QCoro::Task<core::Result<std::unique_ptr<MessengerSocket>>> messenger_connect(
    const MessengerAccess &access)
{
    const QUrl url(QString::fromStdString(messenger_ws_address(access.service_url)));
    if (!url.isValid() || (url.scheme() != u"ws" && url.scheme() != u"wss") || url.host().isEmpty())
        co_return core::fail("invalid WebSocket address: " + access.service_url);
    const auto cookie = header_value("access_token=" + access.access_token);
    const auto bearer = header_value("Bearer " + access.access_token);
    const auto hash = header_value(access.hash);
    if (!cookie || !bearer || !hash)
        co_return core::fail("bad header");

    QNetworkRequest request(url);
    request.setRawHeader("Cookie", QByteArray::fromStdString(*cookie));
    request.setRawHeader("Authorization", QByteArray::fromStdString(*bearer));
    request.setRawHeader("Mirelo-Hash", QByteArray::fromStdString(*hash));
    // An unusable user agent is merely left out, while the other three values stop the connection.
    if (const auto agent = header_value(access.user_agent))
        request.setRawHeader("User-Agent", QByteArray::fromStdString(*agent));
    QWebSocketHandshakeOptions options;
    options.setSubprotocols({ QStringLiteral("xmpp") });

    auto ws = std::make_unique<QWebSocket>();
    ws->setMaxAllowedIncomingFrameSize(k_max_frame_bytes);
    ws->setMaxAllowedIncomingMessageSize(k_max_frame_bytes);
    QWebSocket *raw = ws.get();
    std::optional<QString> failure;
    Waiter waiter;
    QObject::connect(raw, qOverload<QAbstractSocket::SocketError>(&QWebSocket::error), &waiter,
        [&](QAbstractSocket::SocketError) {
            // Keeps the first error, so that a later one does not hide the cause.
            if (!failure)
                failure = raw->errorString();
            waiter.wake();
        });
    // Both handlers are attached before open(), so a state change or error raised early is not
    // missed.
    QObject::connect(raw, &QWebSocket::stateChanged, &waiter, [&] { waiter.wake(); });
    const auto deadline = std::chrono::steady_clock::now() + messenger_timings().connect;
    raw->open(request, options);
    bool timed_out = false;
    while (!failure && raw->state() != QAbstractSocket::ConnectedState
        && raw->state() != QAbstractSocket::UnconnectedState) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left <= 0ms) {
            timed_out = true;
            break;
        }
        auto waited = waiter.wait(left);
        co_await waited;
    }
    // The handlers refer to locals of this coroutine and must be gone before abort() emits more
    // signals.
    raw->disconnect(&waiter);
    if (timed_out) {
        raw->abort();
        co_return core::fail(std::string(k_no_answer));
    }
    if (failure || raw->state() != QAbstractSocket::ConnectedState) {
        raw->abort();
        co_return core::fail(
            with_value(k_unreachable, (failure ? *failure : raw->errorString()).toStdString()));
    }
    co_return std::make_unique<MessengerSocket>(std::move(ws));
}

} // namespace velok::messenger
