// The moment a thread stays awake after a hop between the main thread and the runtime, against
// the work its event loop already has. The waits are lengthened to 30 s here, so that work held
// back by one shows as a wait that never ends in the test's time.
#include <QCoreApplication>
#include <QEventLoop>
#include <QSocketNotifier>
#include <QTimer>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <gtest/gtest.h>
#include <memory>
#include <unistd.h>

#include "host/runtime.h"

using namespace velok;
using namespace std::chrono_literals;

namespace {

constexpr auto k_long_wait = std::chrono::microseconds(30s);
constexpr auto k_in_time = 10s;

class AwakeWait : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        host::Runtime::set_awake_waits(k_long_wait, k_long_wait);
        host::Runtime::instance().start();
    }
    static void TearDownTestSuite()
    {
        host::Runtime::instance().stop();
        host::Runtime::set_awake_waits(200us, 1000us);
    }
};

// What a job on the runtime leaves for the loop to do after it; `done` is called when the loop
// does it.
struct Leftover
{
    const char *name;
    std::function<void(QObject *context, std::function<void()> done)> leave;
};

TEST_F(AwakeWait, WorkThatAJobLeavesOnTheRuntimeIsDoneAtOnce)
{
    const Leftover cases[] = {
        { "a timer due now",
            [](QObject *context, std::function<void()> done) {
                QTimer::singleShot(0, context, std::move(done));
            } },
        { "a call queued on the thread's own loop",
            [](QObject *context, std::function<void()> done) {
                QMetaObject::invokeMethod(context, std::move(done), Qt::QueuedConnection);
            } },
        { "a socket with data to read",
            [](QObject *context, std::function<void()> done) {
                int fds[2];
                ASSERT_EQ(::pipe(fds), 0);
                auto *notifier = new QSocketNotifier(fds[0], QSocketNotifier::Read, context);
                QObject::connect(notifier, &QSocketNotifier::activated, notifier,
                    [notifier, fds, done = std::move(done)] {
                        notifier->setEnabled(false);
                        ::close(fds[0]);
                        ::close(fds[1]);
                        notifier->deleteLater();
                        done();
                    });
                ASSERT_EQ(::write(fds[1], "x", 1), 1);
            } },
    };
    for (const Leftover &c : cases) {
        SCOPED_TRACE(c.name);
        auto seen = std::make_shared<std::promise<void>>();
        std::future<void> done = seen->get_future();
        host::Runtime::instance().post([&c, seen] {
            c.leave(host::Runtime::instance().context(), [seen] { seen->set_value(); });
        });
        EXPECT_EQ(done.wait_for(k_in_time), std::future_status::ready);
        // A case that failed leaves its wait behind; the next one starts after it.
        done.wait();
    }
}

TEST_F(AwakeWait, TheMainThreadDoesItsOwnWorkWhileAJobRuns)
{
    // The job runs until the main thread's timer has fired, or gives up.
    auto fired = std::make_shared<std::atomic<bool>>(false);
    auto outcome = std::make_shared<std::atomic<int>>(0); // 1: saw the timer, 2: gave up
    host::Runtime::instance().post([fired, outcome] {
        const auto until = std::chrono::steady_clock::now() + k_in_time;
        while (!fired->load() && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(1ms);
        outcome->store(fired->load() ? 1 : 2);
    });
    QTimer::singleShot(0, qApp, [fired] { fired->store(true); });
    QEventLoop loop;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
        if (outcome->load() != 0)
            loop.quit();
    });
    poll.start(5);
    loop.exec();
    EXPECT_EQ(outcome->load(), 1) << "the main thread's timer waited for the job to end";
}

} // namespace
