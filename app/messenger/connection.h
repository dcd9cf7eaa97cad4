#pragma once

#include <QObject>
#include <QTimer>
#include <QWebSocket>
#include <qcoro/qcorotask.h>

#include <chrono>
#include <coroutine>
#include <deque>
#include <memory>
#include <string>

#include "core/result.h"
#include "messenger/access.h"
#include "messenger/xml.h"

namespace velok::messenger {

// A frame of a server larger than this is refused instead of held in memory.
inline constexpr quint64 k_max_frame_bytes = 8 << 20;

// Suspends a coroutine until woken or until a time limit passes. The coroutine resumes from
// the event loop, never inside the signal that woke it.
class Waiter : public QObject
{
public:
    Waiter();
    struct Awaiter
    {
        Waiter *w;
        bool await_ready() const noexcept { return false; }
        void await_suspend(std::coroutine_handle<> h) noexcept { w->m_handle = h; }
        void await_resume() const noexcept { }
    };
    // Waits at most `limit`.
    Awaiter wait(std::chrono::milliseconds limit);
    void wake();

private:
    QTimer m_timer;
    std::coroutine_handle<> m_handle;
};

// One WebSocket of the messenger with the frames that arrived on it, read in order by one
// request at a time.
class MessengerSocket : public QObject
{
public:
    explicit MessengerSocket(std::unique_ptr<QWebSocket> ws);
    ~MessengerSocket() override;

    struct Event
    {
        enum Kind { frame, ended, failed } kind;
        QString text;
    };
    // The next event, or nothing when the deadline passes first.
    QCoro::Task<std::optional<Event>> next(std::chrono::steady_clock::time_point deadline);
    QWebSocket &ws() { return *m_ws; }

    // A close frame without waiting for the server's answer, then the connection dropped.
    void close_now();

private:
    void push(Event e);

    std::unique_ptr<QWebSocket> m_ws;
    std::deque<Event> m_events;
    bool m_ended = false;
    Waiter m_waiter;
};

// Validates a header value: no control character but tab.
core::Result<std::string> header_value(std::string_view text);
// The WebSocket address of the messenger service URL.
std::string messenger_ws_address(std::string_view service_url);

QCoro::Task<core::Result<std::unique_ptr<MessengerSocket>>> messenger_connect(
    const MessengerAccess &access);

} // namespace velok::messenger
