// The moment a thread stays awake after a hop between the main thread and the runtime, against
// the work its event loop already has. The waits are lengthened to 30 s here, so that work held
// back by one shows as a wait that never ends in the test's time.
#include <QCoreApplication>
#include <QEventLoop>
#include <QSocketNotifier>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <thread>
#include <unistd.h>
#include <unordered_map>
#include <vector>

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

// Jobs run in the order they were posted, each behind whatever was queued for the runtime
// thread before it: while the thread waits awake and takes jobs itself, and while it sleeps
// between rounds and every job comes with an event of its own.
TEST_F(AwakeWait, JobsKeepTheirOrderAndTheirPlaceBehindWhatWasQueuedFirst)
{
    QObject *context = host::Runtime::instance().context();
    for (const bool sleeping : { false, true }) {
        SCOPED_TRACE(sleeping ? "sleeping between rounds" : "waiting awake");
        const int rounds = sleeping ? 300 : 20000;
        if (sleeping)
            host::Runtime::set_awake_waits(0us, 0us);
        // Written on the runtime thread only, read once every job has run.
        auto log = std::make_shared<std::vector<std::string>>();
        auto inner_done = std::make_shared<std::atomic<int>>(0);
        std::vector<std::string> jobs;
        for (int round = 0; round < rounds; ++round) {
            const std::string n = std::to_string(round);
            QMetaObject::invokeMethod(
                context, [log, n] { log->push_back("event " + n); }, Qt::QueuedConnection);
            host::Runtime::instance().post([log, n] { log->push_back("job " + n); });
            jobs.push_back("job " + n);
            if (round % 3 == 0) {
                // A job that posts one of its own, which comes after the ones already queued.
                host::Runtime::instance().post([log, n, inner_done] {
                    log->push_back("outer " + n);
                    host::Runtime::instance().post([log, n, inner_done] {
                        log->push_back("inner " + n);
                        inner_done->fetch_add(1);
                    });
                });
                jobs.push_back("outer " + n);
            }
            if (sleeping && round % 10 == 0)
                std::this_thread::sleep_for(2ms);
        }
        const auto until = std::chrono::steady_clock::now() + k_in_time;
        while (inner_done->load() < (rounds + 2) / 3 && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(1ms);
        auto result = std::make_shared<std::promise<std::vector<std::string>>>();
        std::future<std::vector<std::string>> got = result->get_future();
        host::Runtime::instance().post([log, result] { result->set_value(*log); });
        ASSERT_EQ(got.wait_for(k_in_time), std::future_status::ready);
        const std::vector<std::string> order = got.get();
        std::unordered_map<std::string, std::size_t> index;
        for (std::size_t i = 0; i < order.size(); ++i)
            index.emplace(order[i], i);
        auto at = [&](const std::string &line) {
            const auto it = index.find(line);
            return it == index.end() ? order.size() : it->second;
        };
        std::vector<std::string> posted_first, inner;
        for (const std::string &line : order) {
            if (line.rfind("inner ", 0) == 0)
                inner.push_back(line);
            else if (line.rfind("event ", 0) != 0)
                posted_first.push_back(line);
        }
        EXPECT_EQ(posted_first, jobs);
        ASSERT_EQ(inner.size(), std::size_t((rounds + 2) / 3));
        std::vector<std::string> passed;
        for (int round = 0; round < rounds; ++round) {
            const std::string n = std::to_string(round);
            if (at("event " + n) > at("job " + n))
                passed.push_back("job " + n);
            if (round % 3 == 0) {
                EXPECT_EQ(inner[round / 3], "inner " + n);
                EXPECT_LT(at("outer " + n), at("inner " + n));
            }
        }
        EXPECT_TRUE(passed.empty())
            << passed.size() << " jobs passed the event queued before them, "
            << "the first " << passed.front();
    }
    host::Runtime::set_awake_waits(k_long_wait, k_long_wait);
}

// A job that turns the runtime's loop by hand until a later job has run gets that job: the
// jobs posted while one runs reach the loop's queue.
TEST_F(AwakeWait, AJobThatTurnsTheLoopItselfGetsTheJobsPostedMeanwhile)
{
    // A job just ended: the thread waits awake for the next one and takes it itself.
    auto warm = std::make_shared<std::promise<void>>();
    std::future<void> warmed = warm->get_future();
    host::Runtime::instance().post([warm] { warm->set_value(); });
    ASSERT_EQ(warmed.wait_for(k_in_time), std::future_status::ready);
    std::this_thread::sleep_for(2ms);
    auto started = std::make_shared<std::promise<void>>();
    std::future<void> running = started->get_future();
    auto flag = std::make_shared<std::atomic<bool>>(false);
    auto outcome = std::make_shared<std::promise<bool>>();
    std::future<bool> saw = outcome->get_future();
    host::Runtime::instance().post([started, flag, outcome] {
        started->set_value();
        const auto until = std::chrono::steady_clock::now() + k_in_time;
        while (!flag->load() && std::chrono::steady_clock::now() < until)
            QCoreApplication::processEvents();
        outcome->set_value(flag->load());
    });
    running.wait();
    host::Runtime::instance().post([flag] { flag->store(true); });
    ASSERT_EQ(saw.wait_for(k_in_time + 5s), std::future_status::ready);
    EXPECT_TRUE(saw.get()) << "the later job never ran while the first one turned the loop";
}

// A job's reply handed to the main thread while it waits inside the call, against the messages
// that the job and others queue for the main thread. The wait is lengthened to 30 s, so that one
// which does not end when it should shows as a wait that outlasts the test's time.
class HandOver : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        host::Handoff::set_limit(k_long_wait);
        host::Runtime::instance().start();
    }
    static void TearDownTestSuite()
    {
        host::Runtime::instance().stop();
        host::Handoff::set_limit(50us);
    }

    // What the page would see, in order; written on the main thread only.
    std::vector<std::string> seen;

    // The main thread's side of a message for the page.
    std::function<void()> message(const std::string &text)
    {
        return [this, text] { seen.push_back(text); };
    }
    // A job's reply: to the waiting main thread if it takes it, else queued as usual.
    std::function<void(const std::string &)> replier(const host::Handoff &handoff)
    {
        return [this, handoff](const std::string &text) {
            std::function<void()> fn = message(text);
            if (!handoff.offer(fn))
                host::post_to_main(std::move(fn));
        };
    }

    struct Made
    {
        bool in_time = false; // the wait ended long before its bound
        bool handed = false; // the reply went out inside the call
    };
    // A call as the bridge makes one: a hand-over, the job posted, the wait, then what the wait
    // got is sent before the call returns. With `settled`, the main thread lets the job end
    // before it waits, so that the job's offer comes first.
    Made call(const std::function<void(std::function<void(const std::string &)> reply)> &job,
        bool settled = false)
    {
        const host::Handoff handoff;
        auto ended = std::make_shared<std::promise<void>>();
        std::future<void> job_ended = ended->get_future();
        host::Runtime::instance().post([job, reply = replier(handoff), ended] {
            job(reply);
            ended->set_value();
        });
        if (settled)
            job_ended.wait();
        const auto start = std::chrono::steady_clock::now();
        const std::function<void()> send = handoff.wait();
        Made made { std::chrono::steady_clock::now() - start < k_in_time, bool(send) };
        if (send)
            send();
        return made;
    }
    // Runs the main thread's queue until the page has seen `n` messages.
    bool drain_to(std::size_t n)
    {
        QEventLoop loop;
        QTimer poll;
        const auto until = std::chrono::steady_clock::now() + k_in_time;
        QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
            if (seen.size() >= n || std::chrono::steady_clock::now() > until)
                loop.quit();
        });
        poll.start(1);
        loop.exec();
        return seen.size() == n;
    }
};

TEST_F(HandOver, AReplyGoesOutInsideTheCallOnlyWhenItPassesNothing)
{
    using Reply = std::function<void(const std::string &)>;
    struct Case
    {
        const char *name;
        std::function<void(Reply reply)> job;
        bool handed;
        std::vector<std::string> seen;
    };
    const Case cases[] = {
        { "ends at once", [](Reply reply) { reply("reply"); }, true, { "reply" } },
        { "queues an event, then replies",
            [this](Reply reply) {
                host::post_to_main(message("event"));
                reply("reply");
            },
            false, { "event", "reply" } },
        { "replies, then queues an event",
            [this](Reply reply) {
                reply("reply");
                host::post_to_main(message("event"));
            },
            true, { "reply", "event" } },
        // Dropped without a reply (cancelled): nothing comes, and the call does not wait on.
        { "never replies", [](Reply) {}, false, {} },
    };
    // Each while the main thread waits, and with the job over before the main thread looks.
    for (const bool settled : { false, true })
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(c.name) + (settled ? ", settled" : ""));
            seen.clear();
            const Made made = call(c.job, settled);
            EXPECT_TRUE(made.in_time);
            EXPECT_EQ(made.handed, c.handed);
            EXPECT_TRUE(drain_to(c.seen.size()));
            EXPECT_EQ(seen, c.seen);
        }
}

TEST_F(HandOver, AReplyStaysBehindWhatIsAlreadyQueued)
{
    // Something queued for the main thread before the call, and two calls in a row: the first
    // one's reply still queued when the second one's job ends at once.
    seen.clear();
    host::post_to_main(message("queued before"));
    const Made first = call([](auto reply) { reply("first"); }, true);
    EXPECT_TRUE(first.in_time);
    EXPECT_FALSE(first.handed);
    const Made second = call([](auto reply) { reply("second"); }, true);
    EXPECT_FALSE(second.handed);
    EXPECT_TRUE(drain_to(3));
    EXPECT_EQ(seen, (std::vector<std::string> { "queued before", "first", "second" }));

    // Two calls in a row with nothing queued: each answers inside its own call.
    seen.clear();
    EXPECT_TRUE(call([](auto reply) { reply("one"); }).handed);
    EXPECT_TRUE(call([](auto reply) { reply("two"); }).handed);
    EXPECT_EQ(seen, (std::vector<std::string> { "one", "two" }));
}

TEST_F(HandOver, ASlowJobRepliesTheOrdinaryWayAfterTheWait)
{
    host::Handoff::set_limit(1ms);
    seen.clear();
    // The job cannot end before the wait has: it waits for the main thread to let it go after.
    auto release = std::make_shared<std::promise<void>>();
    auto replied = std::make_shared<std::promise<void>>();
    std::shared_future<void> go = release->get_future().share();
    const Made slow = call([go, replied](auto reply) {
        go.wait();
        reply("slow");
        replied->set_value();
    });
    EXPECT_FALSE(slow.handed);
    release->set_value();
    // Its reply, offered after the wait, is queued, and a call behind it does not pass it.
    replied->get_future().wait();
    host::Handoff::set_limit(k_long_wait);
    EXPECT_FALSE(call([](auto reply) { reply("next"); }).handed);
    EXPECT_TRUE(drain_to(2));
    EXPECT_EQ(seen, (std::vector<std::string> { "slow", "next" }));

    // A coroutine that awaits something ends its job without replying: the call stops waiting
    // with the job, long before the bound, and the reply comes later the ordinary way.
    seen.clear();
    auto resume = std::make_shared<std::promise<void>>();
    std::shared_future<void> resumed = resume->get_future().share();
    const Made later = call([resumed](auto reply) {
        QTimer::singleShot(0, host::Runtime::instance().context(), [resumed, reply] {
            resumed.wait();
            reply("later");
        });
    });
    EXPECT_TRUE(later.in_time);
    EXPECT_FALSE(later.handed);
    resume->set_value();
    EXPECT_TRUE(drain_to(1));
    EXPECT_EQ(seen, std::vector<std::string> { "later" });
}

} // namespace
