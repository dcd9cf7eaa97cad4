#include "host/runtime.h"

#include <QAbstractEventDispatcher>
#include <QTimer>

#include <atomic>
#include <chrono>
#include <thread>

namespace velok::host {

namespace {

// A thread that sleeps in the kernel takes tens of microseconds to wake on a virtual machine's
// idle core, and every asynchronous command makes two such hops (to the runtime and back). So a
// thread about to sleep first waits a moment awake, but only when a short job is likely to
// answer: the main thread for a moment after it posted a job that is still running, the runtime
// thread for a moment after it ran one. A post that arrives meanwhile is seen at once, since the
// event loop checks its queue before it blocks. A long job gets no such wait, so the thread's
// other events (sockets, timers) are never held back for more than that moment.
using Clock = std::chrono::steady_clock;
constexpr auto k_awake_wait = std::chrono::microseconds(200);
constexpr auto k_runtime_awake_wait = std::chrono::microseconds(1000);

std::atomic<int> g_jobs_running { 0 };
std::atomic<std::uint64_t> g_posts_to_runtime { 0 };
std::atomic<std::uint64_t> g_posts_to_main { 0 };
std::atomic<Clock::rep> g_last_job_end { 0 };
std::atomic<Clock::rep> g_last_post { 0 };

template <class Keep>
void wait_awake(const std::atomic<std::uint64_t> &posts, Clock::time_point until, Keep keep)
{
    const std::uint64_t seen = posts.load(std::memory_order_acquire);
    while (keep() && posts.load(std::memory_order_acquire) == seen && Clock::now() < until)
        std::this_thread::yield();
}

void wait_awake_on_main()
{
    const auto posted = Clock::time_point(Clock::duration(g_last_post.load()));
    wait_awake(g_posts_to_main, posted + k_awake_wait,
        [] { return g_jobs_running.load(std::memory_order_acquire) > 0; });
}

void wait_awake_on_runtime()
{
    const auto last = Clock::time_point(Clock::duration(g_last_job_end.load()));
    wait_awake(g_posts_to_runtime, last + k_runtime_awake_wait, [] { return true; });
}

void hook_before_sleep(QThread *thread, void (*wait)())
{
    if (auto *dispatcher = QAbstractEventDispatcher::instance(thread))
        QObject::connect(dispatcher, &QAbstractEventDispatcher::aboutToBlock, dispatcher, wait,
            Qt::DirectConnection);
}

} // namespace

Runtime &Runtime::instance()
{
    static Runtime runtime;
    return runtime;
}

void Runtime::start()
{
    if (m_thread)
        return;
    m_thread = new QThread;
    m_thread->setObjectName(QStringLiteral("velok-runtime"));
    m_context = new QObject;
    m_context->moveToThread(m_thread);
    m_thread->start();
    QMetaObject::invokeMethod(
        m_context, [] { hook_before_sleep(QThread::currentThread(), wait_awake_on_runtime); },
        Qt::BlockingQueuedConnection);
    static bool main_hooked = false;
    if (auto *app = QCoreApplication::instance(); app && !main_hooked) {
        hook_before_sleep(app->thread(), wait_awake_on_main);
        main_hooked = true;
    }
}

void Runtime::stop()
{
    if (!m_thread)
        return;
    QMetaObject::invokeMethod(
        m_context, [ctx = m_context] { delete ctx; }, Qt::BlockingQueuedConnection);
    m_thread->quit();
    m_thread->wait();
    delete m_thread;
    m_thread = nullptr;
    m_context = nullptr;
}

bool Runtime::is_runtime_thread() const
{
    return m_thread && QThread::currentThread() == m_thread;
}

void Runtime::post(std::function<void()> fn)
{
    g_jobs_running.fetch_add(1, std::memory_order_acq_rel);
    g_posts_to_runtime.fetch_add(1, std::memory_order_acq_rel);
    g_last_post.store(Clock::now().time_since_epoch().count());
    const bool queued = m_context
        && QMetaObject::invokeMethod(
            m_context,
            [fn = std::move(fn)] {
                fn();
                g_last_job_end.store(Clock::now().time_since_epoch().count());
                g_jobs_running.fetch_sub(1, std::memory_order_acq_rel);
            },
            Qt::QueuedConnection);
    if (!queued)
        g_jobs_running.fetch_sub(1, std::memory_order_acq_rel); // no runtime to run it
}

void Runtime::spawn(std::function<QCoro::Task<void>()> fn)
{
    post([this, fn = std::move(fn)]() mutable {
        // A lambda coroutine reads its captures from the closure, so the closure must outlive
        // the task: the holder is released when the task ends.
        auto holder = std::make_shared<std::function<QCoro::Task<void>()>>(std::move(fn));
        QCoro::connect((*holder)(), m_context, [holder] {});
    });
}

void post_to_main(std::function<void()> fn)
{
    g_posts_to_main.fetch_add(1, std::memory_order_acq_rel);
    QMetaObject::invokeMethod(QCoreApplication::instance(), std::move(fn), Qt::QueuedConnection);
}

} // namespace velok::host
