#include <QCoreApplication>
#include <QTimer>
#include <qcoro/qcorotask.h>

#include <chrono>
#include <coroutine>
#include <exception>
#include <gtest/gtest.h>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "kernel/async_lock.h"
#include "kernel/wakeup.h"
#include "support/temp_folder.h"

using namespace std::chrono_literals;
using velok::kernel::AsyncLock;
using velok::kernel::Wakeup;
using velok::test::wait_until;

namespace {

// A coroutine the test can destroy while it waits.
struct Frame
{
    struct promise_type
    {
        Frame get_return_object()
        {
            return Frame { std::coroutine_handle<promise_type>::from_promise(*this) };
        }
        std::suspend_never initial_suspend() noexcept { return {}; }
        std::suspend_always final_suspend() noexcept { return {}; }
        void return_void() { }
        void unhandled_exception() { std::terminate(); }
    };
    explicit Frame(std::coroutine_handle<promise_type> h)
        : handle(h)
    { }
    Frame(Frame &&other) noexcept
        : handle(std::exchange(other.handle, {}))
    { }
    ~Frame() { destroy(); }
    void destroy()
    {
        if (handle)
            std::exchange(handle, {}).destroy();
    }
    bool done() const { return handle && handle.done(); }
    std::coroutine_handle<promise_type> handle;
};

using Result = std::shared_ptr<std::optional<bool>>;

QCoro::Task<void> wait_into(Wakeup &w, std::optional<std::chrono::milliseconds> limit, Result out)
{
    auto waiting = w.wait(limit);
    out->emplace(co_await waiting);
}

Result result()
{
    return std::make_shared<std::optional<bool>>();
}

} // namespace

TEST(Wakeup, AWakeBeforeTheWaitIsKeptOnce)
{
    Wakeup w;
    w.notify();
    w.notify();
    Result first = result(), second = result();
    QCoro::Task<void> a = wait_into(w, 5000ms, first);
    // Taken without a turn of the loop.
    ASSERT_TRUE(first->has_value());
    EXPECT_TRUE(**first);
    QCoro::Task<void> b = wait_into(w, 50ms, second);
    ASSERT_TRUE(wait_until([&] { return second->has_value(); }, 5000));
    EXPECT_FALSE(**second);
}

TEST(Wakeup, OneWakeFromAnotherThreadEndsEveryWait)
{
    Wakeup w;
    std::vector<Result> results { result(), result(), result() };
    std::vector<QCoro::Task<void>> waits;
    for (const Result &r : results)
        waits.push_back(wait_into(w, std::nullopt, r));
    std::thread([link = w.link()] { link->notify(); }).join();
    for (const Result &r : results)
        EXPECT_FALSE(r->has_value()); // resumed from the loop, not from the waking thread
    ASSERT_TRUE(wait_until(
        [&] {
            return results[0]->has_value() && results[1]->has_value() && results[2]->has_value();
        },
        5000));
    for (const Result &r : results)
        EXPECT_TRUE(**r);
    // The wake was spent on them.
    Result after = result();
    QCoro::Task<void> late = wait_into(w, 50ms, after);
    ASSERT_TRUE(wait_until([&] { return after->has_value(); }, 5000));
    EXPECT_FALSE(**after);
}

// A time limit that runs out just as a wake comes: one of the two waits takes the wake, and a wait
// that ends without it has waited its whole time.
TEST(Wakeup, LeftoverCallsDoNotEndALaterWait)
{
    Wakeup w;
    std::vector<bool> ends;
    bool finished = false;
    auto body = [](Wakeup &w, std::vector<bool> &ends, bool &finished) -> QCoro::Task<void> {
        auto first = w.wait(10ms);
        ends.push_back(co_await first);
        const auto start = std::chrono::steady_clock::now();
        auto second = w.wait(300ms);
        ends.push_back(co_await second);
        ends.push_back(std::chrono::steady_clock::now() - start >= 250ms);
        finished = true;
    };
    QCoro::Task<void> task = body(w, ends, finished);
    QTimer::singleShot(10, [&w] { w.notify(); });
    std::this_thread::sleep_for(30ms); // both timers are due on the next turn of the loop
    ASSERT_TRUE(wait_until([&] { return finished; }, 5000));
    ASSERT_EQ(ends.size(), 3u);
    EXPECT_EQ(int(ends[0]) + int(ends[1]), 1) << "one wake ends one wait";
    if (!ends[1]) {
        EXPECT_TRUE(ends[2]) << "the second wait ended, not woken, before its time limit";
    }
}

TEST(Wakeup, GoingAwayEndsTheWaitsAndLaterWakesDoNothing)
{
    auto w = std::make_unique<Wakeup>();
    std::shared_ptr<Wakeup::Link> link = w->link();
    Result r = result();
    QCoro::Task<void> waiting = wait_into(*w, std::nullopt, r);
    link->notify(); // queued, and dropped with the wake-up
    w.reset();
    ASSERT_TRUE(r->has_value());
    EXPECT_FALSE(**r);
    std::thread([link] { link->notify(); }).join();
    QCoreApplication::processEvents(); // nothing is queued for the wake-up that went
}

namespace {

QCoro::Task<void> take(AsyncLock &lock, std::string name, std::vector<std::string> &order)
{
    auto waiting = lock.lock();
    const AsyncLock::Guard guard = co_await waiting;
    order.push_back(name);
}

// Takes the lock and keeps it until the test destroys the frame.
Frame take_and_keep(AsyncLock &lock, std::string name, std::vector<std::string> &order)
{
    auto waiting = lock.lock();
    const AsyncLock::Guard guard = co_await waiting;
    order.push_back(name);
    co_await std::suspend_always {};
}

} // namespace

TEST(AsyncLock, PassesInArrivalOrderAndNobodyOvertakes)
{
    AsyncLock lock;
    std::vector<std::string> order;
    Frame a = take_and_keep(lock, "a", order);
    QCoro::Task<void> b = take(lock, "b", order);
    QCoro::Task<void> c = take(lock, "c", order);
    EXPECT_EQ(order, std::vector<std::string> { "a" });
    a.destroy();
    // "b" goes on from the loop; "d" comes before that and still waits behind "c".
    EXPECT_EQ(order, std::vector<std::string> { "a" });
    QCoro::Task<void> d = take(lock, "d", order);
    EXPECT_TRUE(lock.held());
    ASSERT_TRUE(wait_until([&] { return order.size() == 4; }, 5000));
    EXPECT_EQ(order, (std::vector<std::string> { "a", "b", "c", "d" }));
    EXPECT_FALSE(lock.held());
}

TEST(AsyncLock, AWaiterDestroyedInTheQueueOrJustHandedTheLockPassesItOn)
{
    for (const bool handed : { false, true }) {
        SCOPED_TRACE(handed ? "destroyed once handed the lock" : "destroyed in the queue");
        AsyncLock lock;
        std::vector<std::string> order;
        Frame a = take_and_keep(lock, "a", order);
        Frame b = take_and_keep(lock, "b", order);
        QCoro::Task<void> c = take(lock, "c", order);
        if (handed)
            a.destroy(); // the lock is on its way to "b", which has not gone on yet
        b.destroy();
        a.destroy();
        ASSERT_TRUE(wait_until([&] { return order.size() == 2 && !lock.held(); }, 5000));
        EXPECT_EQ(order, (std::vector<std::string> { "a", "c" }));
    }
}
