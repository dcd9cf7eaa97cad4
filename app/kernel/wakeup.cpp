#include "kernel/wakeup.h"

#include <QMetaObject>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <utility>

namespace velok::kernel {

struct Wakeup::Waiter
{
    std::coroutine_handle<> handle;
    bool done = false; // off the list, resumed or about to be
    bool woken = false;
    bool gone = false; // its coroutine went on or was destroyed
};

// Suspends the waiting coroutine; its destruction (the coroutine destroyed while it waits)
// takes the waiter off the list.
struct Wakeup::Suspend
{
    Wakeup *wakeup;
    std::shared_ptr<Waiter> waiter;
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> h)
    {
        waiter->handle = h;
        wakeup->m_waiters.push_back(waiter);
    }
    void await_resume() const noexcept { }
    ~Suspend()
    {
        waiter->gone = true;
        if (!std::exchange(waiter->done, true))
            std::erase(wakeup->m_waiters, waiter);
    }
};

void Wakeup::Link::notify()
{
    std::lock_guard g(mutex);
    permit = true;
    if (target)
        QMetaObject::invokeMethod(
            target->m_context.get(), [t = target] { t->wake_waiters(); }, Qt::QueuedConnection);
}

Wakeup::Wakeup(QThread *thread)
    : m_context(std::make_unique<QObject>())
    , m_link(std::make_shared<Link>())
{
    if (thread)
        m_context->moveToThread(thread);
    m_link->target = this;
}

Wakeup::~Wakeup()
{
    {
        std::lock_guard g(m_link->mutex);
        m_link->target = nullptr;
    }
    // Calls still queued die with the context; the waiters go on now, told they were not woken.
    m_context.reset();
    resume_all(std::exchange(m_waiters, {}), false);
}

// Touches nothing of the wake-up: a coroutine that goes on may destroy it, or another waiter.
void Wakeup::resume_all(const std::vector<std::shared_ptr<Waiter>> &batch, bool woken)
{
    for (const std::shared_ptr<Waiter> &w : batch) {
        w->done = true;
        w->woken = woken;
    }
    for (const std::shared_ptr<Waiter> &w : batch)
        if (!w->gone)
            w->handle.resume();
}

void Wakeup::notify()
{
    m_link->notify();
}

void Wakeup::wake_waiters()
{
    if (m_waiters.empty())
        return; // the permit waits for the next wait
    {
        std::lock_guard g(m_link->mutex);
        if (!std::exchange(m_link->permit, false))
            return; // a wait since then took it
    }
    resume_all(std::exchange(m_waiters, {}), true);
}

void Wakeup::time_out(const std::shared_ptr<Waiter> &waiter)
{
    if (waiter->done)
        return;
    std::erase(m_waiters, waiter);
    resume_all({ waiter }, false);
}

QCoro::Task<bool> Wakeup::wait(std::optional<std::chrono::milliseconds> timeout)
{
    {
        std::lock_guard g(m_link->mutex);
        if (std::exchange(m_link->permit, false))
            co_return true;
    }
    if (timeout && timeout->count() <= 0)
        co_return false;
    auto waiter = std::make_shared<Waiter>();
    // The timer's call is queued too, and it names its own waiter: a call left over from an
    // earlier wait cannot end a later one.
    QTimer timer;
    if (timeout) {
        timer.setSingleShot(true);
        QObject::connect(
            &timer, &QTimer::timeout, m_context.get(),
            [this, w = std::weak_ptr<Waiter>(waiter)] {
                if (auto waiter = w.lock())
                    time_out(waiter);
            },
            Qt::QueuedConnection);
        timer.start(*timeout);
    }
    Suspend suspend { this, waiter };
    co_await suspend;
    co_return waiter->woken;
}

} // namespace velok::kernel
