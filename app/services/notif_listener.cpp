/*
 * Keeps a WebSocket to the notification service open for one user and turns its pushes into count
 * updates and UI events. Socket signals and timers only queue events; a single coroutine consumes
 * them, holds one connection at a time and pauses before reconnecting. A control block shared with
 * the task handle carries abort requests in and the finished flag out. Starting and stopping work
 * through the handle kept in the shared state, and an abort is cooperative: the coroutine notices
 * it at its next check.
 */
#include "services/notif_listener.h"

#include <QNetworkRequest>
#include <QScopeGuard>
#include <QStringList>
#include <QTimer>
#include <QWebSocket>

#include <atomic>
#include <coroutine>
#include <deque>
#include <mutex>

#include "core/json_text.h"
#include "host/app_host.h"
#include "host/runtime.h"
#include "infra/infra_request.h"
#include "infra/mirelo_state.h"
#include "kernel/events.h"
#include "kernel/wakeup.h"
#include "services/notif_list.h"
#include "services/notif_text.h"

namespace velok::services {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::mutex g_timing_mutex;
ListenerTiming g_timing;
std::atomic<int> g_connections { 0 };

// Wake carries no news: it ends a reconnection pause or makes a waiting coroutine notice an abort.
// Other stands for traffic that matters only as a sign of life.
enum class EventKind { Connected, Text, Other, Closed, Tick, Timeout, Wake };

struct Event
{
    EventKind kind;
    QString text;
};

// What the socket and the timers report, queued for the listener's one coroutine, which the
// wake-up resumes from the event loop (never from inside a socket's own signal).
class ListenerEvents : public QObject
{
public:
    void push(EventKind kind, QString text = {})
    {
        queue.push_back({ kind, std::move(text) });
        // Notified after the event is queued, so the resumed coroutine finds it there.
        wakeup.notify();
    }
    std::deque<Event> queue;
    kernel::Wakeup wakeup;
};

struct Control
{
    // Atomic because the handle may read or set these flags from a different thread than the
    // coroutine's.
    std::atomic<bool> finished { false };
    std::atomic<bool> aborted { false };
    // Runtime thread only.
    ListenerEvents *events = nullptr;
};

class ListenerHandle : public infra::TaskHandle
{
public:
    explicit ListenerHandle(std::shared_ptr<Control> c)
        : m_control(std::move(c))
    { }
    bool finished() const override { return m_control->finished.load(); }
    void abort() override
    {
        // Only the first abort posts a wake-up. The post is needed because the event queue belongs
        // to the runtime thread, and it shares ownership of the control block, so it may run after
        // the handle is gone.
        if (m_control->aborted.exchange(true))
            return;
        host::Runtime::instance().post([c = m_control] {
            if (c->events)
                c->events->push(EventKind::Wake);
        });
    }

private:
    std::shared_ptr<Control> m_control;
};

// The next event, or none once the listener is aborted.
QCoro::Task<std::optional<Event>> next_event(ListenerEvents &ev, const Control &c)
{
    // A loop, because the queue may have been cleared since the notification; a wake-up that finds
    // nothing just waits again.
    while (ev.queue.empty() && !c.aborted.load()) {
        auto woken = ev.wakeup.wait(std::nullopt);
        co_await woken;
    }
    // Checked before the queue is read, so an abort wins over events still waiting.
    if (c.aborted.load())
        co_return std::nullopt;
    Event e = std::move(ev.queue.front());
    ev.queue.pop_front();
    co_return e;
}

QNetworkRequest handshake(const QUrl &url, const infra::InfraSession &session)
{
    QNetworkRequest request(url);
    // Both tokens in the cookie, the hash, our own agent; a value that is no valid header is
    // left out and the handshake goes ahead without it.
    for (const auto &[name, value] :
        infra::credential_headers(session, infra::RequestKind::NotificationSocket))
        if (infra::is_valid_header_value(value))
            request.setRawHeader(name, value);
    request.setRawHeader("User-Agent", "Velok-Mirelo-WebSocket/1.0");
    return request;
}

bool is_push(const QString &text)
{
    // Only a JSON object with an "action" key is a push; other text merely shows that the server
    // is alive.
    auto parsed = core::parse_json_text(text.toStdString());
    return parsed && parsed->is_object() && parsed->contains("action");
}

// Takes the pushes out of the queue; every other event keeps its place.
QStringList take_queued_pushes(ListenerEvents &ev)
{
    QStringList pushes;
    std::deque<Event> rest;
    for (Event &e : ev.queue) {
        if (e.kind == EventKind::Text && is_push(e.text))
            pushes.append(std::move(e.text));
        else
            rest.push_back(std::move(e));
    }
    ev.queue = std::move(rest);
    return pushes;
}

// One connection, from the handshake to its end. True when it opened.
QCoro::Task<bool> hold_connection(host::AppHost &app, const infra::InfraSession &session,
    const QUrl &url, bool connected_before, ListenerEvents &ev, const Control &c)
{
    // Copied once, so changed timings reach the next connection, not this one.
    const ListenerTiming timing = listener_timing();
    QWebSocket socket;
    QObject::connect(
        &socket, &QWebSocket::connected, &ev, [&ev] { ev.push(EventKind::Connected); });
    QObject::connect(
        &socket, &QWebSocket::disconnected, &ev, [&ev] { ev.push(EventKind::Closed); });
    QObject::connect(&socket, &QWebSocket::textMessageReceived, &ev,
        [&ev](const QString &text) { ev.push(EventKind::Text, text); });
    QObject::connect(&socket, &QWebSocket::binaryMessageReceived, &ev,
        [&ev](const QByteArray &) { ev.push(EventKind::Other); });
    QObject::connect(&socket, &QWebSocket::pong, &ev, [&ev] { ev.push(EventKind::Other); });
    QTimer limit;
    limit.setSingleShot(true);
    QObject::connect(&limit, &QTimer::timeout, &ev, [&ev] { ev.push(EventKind::Timeout); });
    QTimer ticker;
    QObject::connect(&ticker, &QTimer::timeout, &ev, [&ev] { ev.push(EventKind::Tick); });
    // Declared after the socket and timers, so it runs before they are destroyed. Signals are
    // disconnected before the abort, or its disconnection would queue a Closed event that the
    // reconnection pause would take for its end.
    auto drop = qScopeGuard([&] {
        socket.disconnect(&ev);
        ticker.disconnect(&ev);
        limit.disconnect(&ev);
        socket.abort();
        ev.queue.clear();
    });

    ev.queue.clear();
    socket.open(handshake(url, session));
    limit.start(timing.connect);
    for (;;) {
        auto next = next_event(ev, c);
        const std::optional<Event> e = co_await next;
        // Closing, the time limit or an abort before the connection opens all count as a failed
        // attempt; other events are ignored here.
        if (!e || e->kind == EventKind::Closed || e->kind == EventKind::Timeout)
            co_return false;
        if (e->kind == EventKind::Connected)
            break;
    }
    // A Timeout already queued by now falls to the default case below and does no harm.
    limit.stop();
    ++g_connections;
    // Pushes missed while the connection was down come with one fetch.
    if (connected_before) {
        auto fetched = fetch_notifications(app);
        (void)co_await fetched;
    }
    ticker.start(timing.ping);
    // Taken after the catch-up fetch, so the time it took does not count as silence.
    Clock::time_point last = Clock::now();
    for (;;) {
        auto next = next_event(ev, c);
        const std::optional<Event> e = co_await next;
        if (!e || e->kind == EventKind::Closed)
            co_return true;
        switch (e->kind) {
        case EventKind::Text:
            last = Clock::now();
            if (is_push(e->text)) {
                // One list request answers every push that came while it was under way.
                QStringList pushes { e->text };
                // Each round fetches first and announces afterwards, so the UI hears of a push
                // once the count has been requested anew. If B and C arrive while A's fetch runs,
                // A is announced, then one more fetch covers both: three pushes, two requests. The
                // events go out even when the fetch fails.
                while (!pushes.isEmpty()) {
                    auto fetched = fetch_notifications(app);
                    (void)co_await fetched;
                    if (c.aborted.load())
                        co_return true;
                    for (const QString &push : pushes)
                        kernel::emit_to_ui("mirelo:event", json(push.toStdString()));
                    pushes = take_queued_pushes(ev);
                    // These pushes bypass the switch, so their sign of life is recorded here.
                    if (!pushes.isEmpty())
                        last = Clock::now();
                }
            }
            break;
        case EventKind::Other:
            last = Clock::now();
            break;
        case EventKind::Tick:
            // Checked only on ticks: with the defaults of 30 s and 90 s, a silent server is
            // dropped at the first tick more than 90 s after its last message, about 120 s at the
            // latest. True is returned because the connection did open.
            if (Clock::now() - last > timing.silence)
                co_return true;
            // A write the socket cannot take ends the connection through its own signal.
            if (socket.sendTextMessage(QStringLiteral("__ping__")) <= 0)
                co_return true;
            break;
        default:
            break;
        }
    }
}

QCoro::Task<void> listen_notifications(
    host::AppHost &app, std::string user_id, std::shared_ptr<Control> c)
{
    ListenerEvents ev;
    c->events = &ev;
    // Declared after the queue, so it runs first on every exit: an abort posted late then finds a
    // null pointer instead of a destroyed queue. Setting finished lets a later ensure call start a
    // new listener.
    auto done = qScopeGuard([&c] {
        c->events = nullptr;
        c->finished.store(true);
    });
    std::uint32_t failures = 0;
    bool connected_before = false;
    while (!c->aborted.load()) {
        // Read afresh for each attempt, so a reconnection uses the current tokens although a token
        // change for the same user does not restart the listener.
        auto read = infra::infra_session(app);
        const std::optional<infra::InfraSession> session = co_await read;
        if (c->aborted.load() || !infra::check_signed_in(session))
            co_return;
        const QUrl url(QString::fromStdString(notification_socket_url(session->host, user_id)));
        // An unusable address ends the listener instead of being retried.
        if (!url.isValid()
            || (url.scheme() != QLatin1String("wss") && url.scheme() != QLatin1String("ws")))
            co_return;
        auto held = hold_connection(app, *session, url, connected_before, ev, *c);
        // A connection that opened resets the back-off however it ended, and makes the next one
        // start with a catch-up fetch.
        if (co_await held) {
            failures = 0;
            connected_before = true;
        }
        if (c->aborted.load())
            co_return;
        QTimer pause;
        pause.setSingleShot(true);
        QObject::connect(&pause, &QTimer::timeout, &ev, [&ev] { ev.push(EventKind::Wake); });
        // The delay uses the count before it is raised below: after a dropped connection it is
        // taken for 0 failures, and for 1 if the next attempt does not open.
        pause.start(listener_timing().pause_unit * reconnect_delay_seconds(failures));
        // The queue was emptied when the connection ended, so this wait ends with the pause timer
        // or an abort.
        auto waited = next_event(ev, *c);
        (void)co_await waited;
        ev.queue.clear();
        ++failures;
    }
}

} // namespace

void set_listener_timing(ListenerTiming timing)
{
    std::lock_guard g(g_timing_mutex);
    g_timing = timing;
}

ListenerTiming listener_timing()
{
    std::lock_guard g(g_timing_mutex);
    return g_timing;
}

int listener_connections()
{
    return g_connections.load();
}

void ensure_notification_listener(host::AppHost &app, const std::string &user_id)
{
    infra::MireloState *m = infra::mirelo_state(app);
    if (!m)
        return;
    // Held to the end of the function. The user's lock is taken inside it and released before the
    // listener starts.
    auto task = m->listener_task.lock();
    bool needed = false;
    {
        auto user = m->listener_user.lock();
        needed = !*task || (*task)->finished() || *user != user_id;
        if (needed)
            *user = user_id;
    }
    if (!needed)
        return;
    // The old listener must be told to stop before its handle is overwritten below. It may still
    // be winding down when the new one starts, each with its own control block.
    if (*task)
        (*task)->abort();
    auto control = std::make_shared<Control>();
    *task = std::make_shared<ListenerHandle>(control);
    host::AppHost *a = &app;
    // The user id and control block are passed by value into the coroutine, which outlives this
    // call; the application object must outlive the listener.
    host::Runtime::instance().spawn(
        [a, user_id, control] { return listen_notifications(*a, user_id, control); });
}

void stop_notification_listener(host::AppHost &app)
{
    infra::MireloState *m = infra::mirelo_state(app);
    if (!m)
        return;
    {
        auto task = m->listener_task.lock();
        if (*task)
            (*task)->abort();
        // Dropping the handle does not cut the coroutine short, as it shares the control block and
        // ends by itself.
        task->reset();
    }
    m->listener_user.set(std::string());
}

} // namespace velok::services
