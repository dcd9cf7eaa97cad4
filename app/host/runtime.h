#pragma once

#include <QCoreApplication>
#include <QFuture>
#include <QMetaObject>
#include <QObject>
#include <QPromise>
#include <QThread>
#include <qcoro/qcorofuture.h>
#include <qcoro/qcorotask.h>

#include <chrono>
#include <functional>
#include <memory>
#include <type_traits>

namespace velok::host {

// The program's async runtime: one thread with its own event loop on which every background
// task and every asynchronous command runs as a coroutine.
class Runtime
{
public:
    static Runtime &instance();

    void start();
    void stop();
    bool is_runtime_thread() const;
    // An object that lives on the runtime thread; QObjects of tasks may be parented to it.
    QObject *context() const { return m_context; }

    // Starts `fn` on the runtime thread; the coroutine it returns runs detached.
    void spawn(std::function<QCoro::Task<void>()> fn);
    // Runs a plain function on the runtime thread. Jobs run in the order they were posted, and
    // each after whatever was queued for the runtime thread before it; an event queued for the
    // thread while a job still waits may go first.
    void post(std::function<void()> fn);
    // How long the main thread stays awake after a post while the job runs, and the runtime
    // thread after a job (200 µs and 1 ms). Tests lengthen them to show what a wait holds back.
    static void set_awake_waits(std::chrono::microseconds main, std::chrono::microseconds runtime);

private:
    Runtime() = default;
    QThread *m_thread = nullptr;
    QObject *m_context = nullptr;
};

inline bool is_main_thread()
{
    return QCoreApplication::instance()
        && QThread::currentThread() == QCoreApplication::instance()->thread();
}

// Queues `fn` on the main thread without waiting.
void post_to_main(std::function<void()> fn);

// The last message of a job that ends at once, handed to the main thread while it waits inside
// the call that posted the job, so that it goes out before the rest of the main thread's work in
// place of queueing behind it. Made on the main thread before the job is posted, and open for an
// offer from then until the main thread takes it; copies share one hand-over. The main thread
// waits only while that job runs and nothing is queued for it, for a short bound at most
// (50 µs). Whatever the job or another thread queued for the main thread first keeps the message
// on the ordinary road behind it, so nothing is overtaken.
class Handoff
{
public:
    Handoff();
    // Any thread but the main one: true when the main thread took `fn` (it runs it once it
    // takes the hand-over); false, with `fn` left alone, when `fn` must be posted as usual.
    bool offer(std::function<void()> &fn) const;
    // Main thread: waits for the job posted since the hand-over was made, then takes it.
    std::function<void()> wait() const;
    // Main thread: what was offered, or nothing; later offers are refused.
    std::function<void()> take() const;
    // How long `wait` may last. Tests lengthen it to show what the wait holds back.
    static void set_limit(std::chrono::microseconds limit);

private:
    struct State;
    std::shared_ptr<State> m_state;
};

// Runs `fn` on the main thread and awaits its result. From the main thread it runs at once.
template <class F> auto on_main(F fn) -> QCoro::Task<std::invoke_result_t<F>>
{
    using R = std::invoke_result_t<F>;
    if (is_main_thread()) {
        if constexpr (std::is_void_v<R>) {
            fn();
            co_return;
        } else {
            co_return fn();
        }
    }
    auto promise = std::make_shared<QPromise<R>>();
    QFuture<R> future = promise->future();
    promise->start();
    post_to_main([promise, fn = std::move(fn)]() mutable {
        if constexpr (std::is_void_v<R>) {
            fn();
        } else {
            promise->addResult(fn());
        }
        promise->finish();
    });
    if constexpr (std::is_void_v<R>) {
        co_await future;
        co_return;
    } else {
        co_return co_await future;
    }
}

} // namespace velok::host
