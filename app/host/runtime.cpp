#include "host/runtime.h"

#include <QAbstractEventDispatcher>
#include <QTimer>

#include <atomic>
#include <chrono>
#include <glib.h>
#include <mutex>
#include <thread>
#include <utility>

namespace velok::host {

namespace {

// A thread that sleeps in the kernel takes tens of microseconds to wake on a virtual machine's
// idle core, and every asynchronous command makes two such hops (to the runtime and back). So a
// thread about to sleep first waits a moment awake, but only when a short job is likely to
// answer: the main thread for a moment after it posted a job that is still running, the runtime
// thread for a moment after it ran one. A long job gets no such wait. The loop announces every
// pass as one that may block, even with a timer due or a socket ready, so the wait asks the loop
// and ends as soon as it has anything to do: a job that starts a request must not hold the
// request back for the rest of the moment. Only the glib loop can be asked; under another one
// the threads do not wait.
using Clock = std::chrono::steady_clock;
std::atomic<std::int64_t> g_awake_wait_us { 200 };
std::atomic<std::int64_t> g_runtime_awake_wait_us { 1000 };
std::atomic<std::int64_t> g_handoff_wait_us { 50 };

Clock::duration wait_of(const std::atomic<std::int64_t> &us)
{
    return std::chrono::microseconds(us.load(std::memory_order_relaxed));
}

std::atomic<int> g_jobs_running { 0 };
std::atomic<std::uint64_t> g_posts_to_runtime { 0 };
std::atomic<std::uint64_t> g_posts_to_main { 0 };
// Posts to the main thread that have run; below g_posts_to_main while any is still queued.
std::atomic<std::uint64_t> g_posts_to_main_run { 0 };
// Jobs of Runtime::post that have ended (or were never queued), in the order they were posted.
std::atomic<std::uint64_t> g_jobs_ended { 0 };
std::atomic<Clock::rep> g_last_job_end { 0 };
std::atomic<Clock::rep> g_last_post { 0 };

// A posted event, a due timer or a ready socket of the calling thread's loop.
bool loop_has_work()
{
    GMainContext *context = g_main_context_get_thread_default();
    return g_main_context_pending(context ? context : g_main_context_default());
}

template <class Keep>
void wait_awake(const std::atomic<std::uint64_t> &posts, Clock::time_point until, Keep keep)
{
    const std::uint64_t seen = posts.load(std::memory_order_acquire);
    while (keep() && posts.load(std::memory_order_acquire) == seen && Clock::now() < until
        && !loop_has_work())
        std::this_thread::yield();
}

void wait_awake_on_main()
{
    const auto posted = Clock::time_point(Clock::duration(g_last_post.load()));
    wait_awake(g_posts_to_main, posted + wait_of(g_awake_wait_us),
        [] { return g_jobs_running.load(std::memory_order_acquire) > 0; });
}

void wait_awake_on_runtime()
{
    const auto last = Clock::time_point(Clock::duration(g_last_job_end.load()));
    wait_awake(g_posts_to_runtime, last + wait_of(g_runtime_awake_wait_us), [] { return true; });
}

void hook_before_sleep(QThread *thread, void (*wait)())
{
    auto *dispatcher = QAbstractEventDispatcher::instance(thread);
    if (dispatcher && dispatcher->inherits("QEventDispatcherGlib"))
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

void Runtime::set_awake_waits(std::chrono::microseconds main, std::chrono::microseconds runtime)
{
    g_awake_wait_us.store(main.count());
    g_runtime_awake_wait_us.store(runtime.count());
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
                g_jobs_ended.fetch_add(1, std::memory_order_acq_rel);
            },
            Qt::QueuedConnection);
    if (!queued) { // no runtime to run it
        g_jobs_running.fetch_sub(1, std::memory_order_acq_rel);
        g_jobs_ended.fetch_add(1, std::memory_order_acq_rel);
    }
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
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [fn = std::move(fn)] {
            fn();
            g_posts_to_main_run.fetch_add(1, std::memory_order_acq_rel);
        },
        Qt::QueuedConnection);
}

struct Handoff::State
{
    std::uint64_t jobs_before = 0;
    std::uint64_t main_runs_before = 0;
    std::mutex mutex;
    bool open = true;
    std::function<void()> taken;
    std::atomic<bool> offered { false };
};

Handoff::Handoff()
    : m_state(std::make_shared<State>())
{
    m_state->jobs_before = g_posts_to_runtime.load(std::memory_order_acquire);
    m_state->main_runs_before = g_posts_to_main_run.load(std::memory_order_acquire);
}

bool Handoff::offer(std::function<void()> &fn) const
{
    std::lock_guard g(m_state->mutex);
    // A post still queued for the main thread runs after the wait, so the message would pass
    // it; one that the main thread ran since the call began was sent after the job started.
    const std::uint64_t runs = g_posts_to_main_run.load(std::memory_order_acquire);
    if (!m_state->open || g_posts_to_main.load(std::memory_order_acquire) != runs
        || runs != m_state->main_runs_before)
        return false;
    m_state->taken = std::move(fn);
    m_state->open = false;
    m_state->offered.store(true, std::memory_order_release);
    return true;
}

std::function<void()> Handoff::wait() const
{
    // Jobs run in the order they were posted: the one posted last since this hand-over was
    // made has ended when as many jobs have.
    const std::uint64_t job = g_posts_to_runtime.load(std::memory_order_acquire);
    const std::uint64_t posts = g_posts_to_main.load(std::memory_order_acquire);
    if (job != m_state->jobs_before
        && posts == g_posts_to_main_run.load(std::memory_order_acquire)) {
        const auto until = Clock::now() + wait_of(g_handoff_wait_us);
        while (!m_state->offered.load(std::memory_order_acquire)
            && g_jobs_ended.load(std::memory_order_acquire) < job
            && g_posts_to_main.load(std::memory_order_acquire) == posts && Clock::now() < until)
            std::this_thread::yield();
    }
    return take();
}

std::function<void()> Handoff::take() const
{
    std::lock_guard g(m_state->mutex);
    m_state->open = false;
    return std::exchange(m_state->taken, {});
}

void Handoff::set_limit(std::chrono::microseconds limit)
{
    g_handoff_wait_us.store(limit.count());
}

} // namespace velok::host
