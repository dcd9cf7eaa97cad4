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
    // Runs a plain function on the runtime thread.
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
