/*
 * Keeps the lock's state and queue in a shared core. An awaiter that finds the lock free takes it
 * at once; otherwise it queues a ticket, and `release` resumes the oldest one from a zero timer.
 * The core is shared with guards and timers, so it may outlive the lock object.
 */
#include "kernel/async_lock.h"

#include <QTimer>

#include <algorithm>

namespace velok::kernel {

// Shared by the queue, the awaiter and the timer, so the timer can still read `state` after the
// waiting coroutine was destroyed.
struct AsyncLock::Ticket
{
    std::coroutine_handle<> handle;
    enum { waiting, handed, resumed, gone } state = waiting;
};

struct AsyncLock::Core : std::enable_shared_from_this<Core>
{
    bool held = false;
    std::deque<std::shared_ptr<Ticket>> waiters;

    void release()
    {
        if (waiters.empty()) {
            held = false;
            return;
        }
        // Held all along, so nobody passes the queue while the next one is on its way.
        std::shared_ptr<Ticket> next = std::move(waiters.front());
        waiters.pop_front();
        next->state = Ticket::handed;
        QTimer::singleShot(0, [core = shared_from_this(), next] {
            if (next->state == Ticket::gone) {
                // `held` is still true here, so the lock must go on to the next waiter or it would
                // stay taken for good.
                core->release();
                return;
            }
            next->state = Ticket::resumed;
            next->handle.resume();
        });
    }
};

AsyncLock::AsyncLock()
    : m_core(std::make_shared<Core>())
{ }

AsyncLock::~AsyncLock() = default;

bool AsyncLock::held() const
{
    return m_core->held;
}

AsyncLock::Guard::~Guard()
{
    if (m_core)
        m_core->release();
}

AsyncLock::Awaiter::~Awaiter()
{
    if (!m_ticket)
        return;
    // Once handed over, the ticket has left the queue; marking it `gone` then tells the pending
    // timer not to resume a dead handle.
    if (m_ticket->state == Ticket::waiting)
        std::erase(m_core->waiters, m_ticket);
    if (m_ticket->state != Ticket::resumed)
        m_ticket->state = Ticket::gone;
}

bool AsyncLock::Awaiter::await_ready() noexcept
{
    if (m_core->held)
        return false;
    m_core->held = true;
    return true;
}

void AsyncLock::Awaiter::await_suspend(std::coroutine_handle<> waiter)
{
    m_ticket = std::make_shared<Ticket>();
    m_ticket->handle = waiter;
    m_core->waiters.push_back(m_ticket);
}

AsyncLock::Guard AsyncLock::Awaiter::await_resume() noexcept
{
    return Guard(m_core);
}

} // namespace velok::kernel
