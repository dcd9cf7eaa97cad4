#pragma once

#include <coroutine>
#include <deque>
#include <memory>
#include <utility>

namespace velok::kernel {

// A lock that a coroutine awaits instead of blocking its thread. All users run on one thread;
// a release hands the lock to the oldest waiter, which goes on from the event loop, not from
// inside the code that let go. A waiter destroyed while it waits leaves the queue, and passes
// the lock on when it had just been handed it.
class AsyncLock
{
    struct Ticket;
    struct Core;

public:
    class Awaiter;

    AsyncLock();
    ~AsyncLock();
    AsyncLock(const AsyncLock &) = delete;
    AsyncLock &operator=(const AsyncLock &) = delete;

    // Holds the lock until it goes.
    class Guard
    {
    public:
        Guard(Guard &&other) noexcept
            : m_core(std::move(other.m_core))
        { }
        Guard(const Guard &) = delete;
        Guard &operator=(const Guard &) = delete;
        Guard &operator=(Guard &&) = delete;
        ~Guard();

    private:
        friend class Awaiter;
        explicit Guard(std::shared_ptr<Core> core)
            : m_core(std::move(core))
        { }
        std::shared_ptr<Core> m_core;
    };

    // `co_await` it (named first) for a guard.
    class Awaiter
    {
    public:
        // The compiler may await a copy: one made before the wait is a fresh awaiter, and the
        // one that waited cleans up after itself.
        Awaiter(const Awaiter &other)
            : m_core(other.m_core)
        { }
        Awaiter &operator=(const Awaiter &) = delete;
        ~Awaiter();
        bool await_ready() noexcept;
        void await_suspend(std::coroutine_handle<> waiter);
        Guard await_resume() noexcept;

    private:
        friend class AsyncLock;
        explicit Awaiter(std::shared_ptr<Core> core)
            : m_core(std::move(core))
        { }
        std::shared_ptr<Core> m_core;
        std::shared_ptr<Ticket> m_ticket;
    };

    Awaiter lock() { return Awaiter(m_core); }
    bool held() const;

private:
    std::shared_ptr<Core> m_core;
};

} // namespace velok::kernel
