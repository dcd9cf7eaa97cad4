#pragma once

#include <QObject>
#include <qcoro/qcorotask.h>

#include <chrono>
#include <coroutine>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

class QThread;

namespace velok::kernel {

// Wakes coroutines waiting on one thread from any thread. A wake-up with nobody waiting is kept
// (one at most) and ends the next wait at once; one given while coroutines wait ends the wait of
// each of them. Every resumption comes from that thread's event loop, never from inside the
// code that woke it.
class Wakeup
{
public:
    // The thread the waiters run on; none: the calling one.
    explicit Wakeup(QThread *thread = nullptr);
    // Ends each wait still under way with false.
    ~Wakeup();
    Wakeup(const Wakeup &) = delete;
    Wakeup &operator=(const Wakeup &) = delete;

    struct Link;
    // What another thread keeps to wake this one; a wake after the wake-up is gone does nothing.
    std::shared_ptr<Link> link() const { return m_link; }
    void notify();

    // True when woken, false when `timeout` (none: no limit) passed first or the wake-up went.
    QCoro::Task<bool> wait(std::optional<std::chrono::milliseconds> timeout);

private:
    struct Waiter;
    struct Suspend;
    void wake_waiters();
    void time_out(const std::shared_ptr<Waiter> &waiter);
    static void resume_all(const std::vector<std::shared_ptr<Waiter>> &batch, bool woken);

    std::unique_ptr<QObject> m_context; // lives on the waiters' thread
    std::shared_ptr<Link> m_link;
    std::vector<std::shared_ptr<Waiter>> m_waiters; // waiters' thread only
};

struct Wakeup::Link
{
    void notify();

private:
    friend class Wakeup;
    std::mutex mutex;
    Wakeup *target = nullptr;
    bool permit = false;
};

} // namespace velok::kernel
