#include "host/runtime.h"

#include <QAbstractEventDispatcher>
#include <QTimer>

#include <atomic>
#include <chrono>
#include <deque>
#include <glib.h>
#include <limits>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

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

// A job that ends at once hands its reply over within about ten microseconds of the post. The
// main thread waits that long on the processor before it yields: a main thread that yielded while
// it waited took 5-30 µs longer to the next call after the one it answered, on top of the wait.
constexpr Clock::duration k_handoff_pausing = std::chrono::microseconds(10);

// Tells the processor that this thread spins: its sibling thread on the core runs meanwhile.
inline void pause_processor()
{
#if defined(__x86_64__) || defined(__i386__)
    for (int i = 0; i < 32; ++i)
        __builtin_ia32_pause();
#elif defined(__aarch64__)
    for (int i = 0; i < 32; ++i)
        asm volatile("yield");
#else
    std::this_thread::yield();
#endif
}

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

// The jobs of Runtime::post, in the order they were posted. Each one that is posted while the
// runtime thread sleeps or is busy gets an event that runs the jobs up to it (`covered`), so it
// keeps its place among whatever else is queued for the thread. While the thread waits awake
// (`takes`) a post only queues the job, and the thread runs it itself as soon as nothing else is
// queued for it: no wake-up to send, no pass of the event loop to make.
struct QueuedJob
{
    std::uint64_t seq;
    std::function<void()> fn;
};
std::mutex g_queue_mutex;
std::deque<QueuedJob> g_queue;
std::uint64_t g_queued = 0; // the last job's number
std::uint64_t g_covered = 0; // jobs up to this one have an event that runs them
bool g_takes = false;
// For the waiting thread to look without the lock: the last job queued and the last one taken.
std::atomic<std::uint64_t> g_queued_hint { 0 };
std::atomic<std::uint64_t> g_taken_hint { 0 };

// A job of Runtime::post has ended, or will never run.
void end_job()
{
    g_jobs_running.fetch_sub(1, std::memory_order_acq_rel);
    g_jobs_ended.fetch_add(1, std::memory_order_acq_rel);
}

void run_job(std::function<void()> &fn)
{
    fn();
    g_last_job_end.store(Clock::now().time_since_epoch().count());
    end_job();
}

// Takes the first queued job if its number is at most `up_to`. Caller holds the lock.
bool take_first(std::function<void()> &fn, std::uint64_t up_to)
{
    if (g_queue.empty() || g_queue.front().seq > up_to)
        return false;
    fn = std::move(g_queue.front().fn);
    g_taken_hint.store(g_queue.front().seq, std::memory_order_release);
    g_queue.pop_front();
    return true;
}

// The event of a job: runs the jobs up to it that the waiting thread has not taken.
void run_jobs_up_to(std::uint64_t last)
{
    for (;;) {
        std::function<void()> fn;
        {
            std::lock_guard g(g_queue_mutex);
            if (!take_first(fn, last))
                return;
        }
        run_job(fn);
    }
}

// Gives the jobs left in the queue an event behind whatever is queued for the thread now.
// Caller holds the lock; returns the number for the event, or 0 when none is needed.
std::uint64_t cover_the_rest()
{
    if (g_queued <= g_covered)
        return 0;
    g_covered = g_queued;
    return g_covered;
}

void post_job_event(std::uint64_t last)
{
    if (QObject *context = Runtime::instance().context())
        QMetaObject::invokeMethod(
            context, [last] { run_jobs_up_to(last); }, Qt::QueuedConnection);
}

GMainContext *thread_loop()
{
    GMainContext *context = g_main_context_get_thread_default();
    return context ? context : g_main_context_default();
}

// A posted event, a due timer or a ready socket of the calling thread's loop.
bool loop_has_work()
{
    return g_main_context_pending(thread_loop());
}

// A posted event or a due timer of the calling thread's loop, told by its sources' own
// preparation without polling the loop's descriptors (a system call each time).
bool loop_has_queued()
{
    GMainContext *context = thread_loop();
    if (!g_main_context_acquire(context))
        return true;
    gint priority = 0;
    const bool ready = g_main_context_prepare(context, &priority);
    // A preparation is ended by a check; none of the descriptors is reported ready.
    thread_local std::vector<GPollFD> fds(8);
    gint timeout = 0;
    gint n = g_main_context_query(context, priority, &timeout, fds.data(), gint(fds.size()));
    if (n > gint(fds.size())) {
        fds.resize(std::size_t(n));
        n = g_main_context_query(context, priority, &timeout, fds.data(), n);
    }
    for (gint i = 0; i < n; ++i)
        fds[std::size_t(i)].revents = 0;
    g_main_context_check(context, priority, fds.data(), n);
    g_main_context_release(context);
    return ready;
}

// The main thread's wait: while a job runs, until the job (or anything else) posts to it.
void wait_awake_on_main()
{
    const auto until
        = Clock::time_point(Clock::duration(g_last_post.load())) + wait_of(g_awake_wait_us);
    const std::uint64_t seen = g_posts_to_main.load(std::memory_order_acquire);
    while (g_jobs_running.load(std::memory_order_acquire) > 0
        && g_posts_to_main.load(std::memory_order_acquire) == seen && Clock::now() < until
        && !loop_has_work())
        std::this_thread::yield();
}

// The runtime thread's wait: it takes the jobs posted meanwhile itself, one at a time, each
// only while nothing else is queued for the thread (so no job passes an event queued before
// it), and gives them their events as it stops waiting. A job runs with the queue back on
// events, so a loop it starts finds its jobs there.
void wait_awake_on_runtime()
{
    auto until = Clock::time_point(Clock::duration(g_last_job_end.load()))
        + wait_of(g_runtime_awake_wait_us);
    if (Clock::now() >= until || loop_has_work())
        return;
    {
        std::lock_guard g(g_queue_mutex);
        g_takes = true;
    }
    for (;;) {
        if (g_queued_hint.load(std::memory_order_acquire)
            != g_taken_hint.load(std::memory_order_acquire)) {
            if (loop_has_queued())
                break;
            std::function<void()> fn;
            {
                std::lock_guard g(g_queue_mutex);
                // A job that has its event waits for it.
                const bool taken = !g_queue.empty() && g_queue.front().seq > g_covered
                    && take_first(fn, std::numeric_limits<std::uint64_t>::max());
                g_takes = false;
                if (!taken)
                    break;
            }
            run_job(fn);
            {
                std::lock_guard g(g_queue_mutex);
                g_takes = true;
            }
            until = Clock::now() + wait_of(g_runtime_awake_wait_us);
            continue;
        }
        if (Clock::now() >= until || loop_has_work())
            break;
        if (g_queued_hint.load(std::memory_order_acquire)
            == g_taken_hint.load(std::memory_order_acquire))
            std::this_thread::yield();
    }
    std::uint64_t last;
    {
        std::lock_guard g(g_queue_mutex);
        g_takes = false;
        last = cover_the_rest();
    }
    if (last)
        post_job_event(last);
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
    std::deque<QueuedJob> left;
    {
        std::lock_guard g(g_queue_mutex);
        left.swap(g_queue);
        g_covered = g_queued;
        g_taken_hint.store(g_queued);
        g_takes = false;
    }
    for (std::size_t i = 0; i < left.size(); ++i)
        end_job();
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
    if (!m_context) { // no runtime to run it
        end_job();
        return;
    }
    std::uint64_t event_for = 0;
    {
        std::lock_guard g(g_queue_mutex);
        const std::uint64_t seq = ++g_queued;
        g_queue.push_back({ seq, std::move(fn) });
        g_queued_hint.store(seq, std::memory_order_release);
        if (!g_takes)
            event_for = cover_the_rest();
    }
    if (event_for)
        post_job_event(event_for);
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
    std::unique_lock g(m_state->mutex);
    // A post still queued for the main thread runs after the wait, so the message would pass
    // it; one that the main thread ran since the call began was sent after the job started.
    const std::uint64_t runs = g_posts_to_main_run.load(std::memory_order_acquire);
    if (!m_state->open || g_posts_to_main.load(std::memory_order_acquire) != runs
        || runs != m_state->main_runs_before)
        return false;
    m_state->taken = std::move(fn);
    m_state->open = false;
    g.unlock();
    // Told once the lock is free, so the waiting main thread takes it without the lock.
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
        const auto start = Clock::now();
        const auto until = start + wait_of(g_handoff_wait_us);
        const auto pausing_until = start + k_handoff_pausing;
        for (;;) {
            const auto now = Clock::now();
            if (m_state->offered.load(std::memory_order_acquire)
                || g_jobs_ended.load(std::memory_order_acquire) >= job
                || g_posts_to_main.load(std::memory_order_acquire) != posts || now >= until)
                break;
            if (now < pausing_until)
                pause_processor();
            else
                std::this_thread::yield();
        }
    }
    return take();
}

std::function<void()> Handoff::take() const
{
    // An offer is told once it is complete, and none is taken after it.
    if (m_state->offered.load(std::memory_order_acquire))
        return std::exchange(m_state->taken, {});
    std::lock_guard g(m_state->mutex);
    m_state->open = false;
    return std::exchange(m_state->taken, {});
}

void Handoff::set_limit(std::chrono::microseconds limit)
{
    g_handoff_wait_us.store(limit.count());
}

} // namespace velok::host
