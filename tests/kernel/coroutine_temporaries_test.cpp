#include <QTimer>
#include <qcoro/qcorotask.h>
#include <qcoro/qcorotimer.h>

#include <gtest/gtest.h>

#include "support/temp_folder.h"

// The program names every task before it awaits it. GCC 12 destroys a temporary that is built
// member by member (a lambda with captures, a braced aggregate) twice when it is made inside a
// co_await expression, so `co_await f({a, b})` or `co_await on_main([x] {...})` frees what it
// holds twice over. These tests show the named form sound and, while the compiler is GCC 12,
// the inline form still broken: when that check fails, the compiler no longer needs the rule.

namespace {

int g_made = 0;
int g_gone = 0;

// Counts only: a second destruction changes nothing but the count.
struct Tally
{
    Tally() { ++g_made; }
    Tally(const Tally &) { ++g_made; }
    Tally(Tally &&) noexcept { ++g_made; }
    ~Tally() { ++g_gone; }
};

struct Parts
{
    Tally tally;
    int n;
};

QCoro::Task<int> take(Parts parts)
{
    QTimer turn;
    turn.setSingleShot(true);
    turn.start(0);
    co_await turn;
    co_return parts.n;
}

template <class F> QCoro::Task<int> run(F job)
{
    QTimer turn;
    turn.setSingleShot(true);
    turn.start(0);
    co_await turn;
    co_return job();
}

QCoro::Task<int> aggregate_named()
{
    auto task = take(Parts { Tally {}, 1 });
    co_return co_await task;
}

QCoro::Task<int> closure_named()
{
    auto task = run([t = Tally {}] { return 2; });
    co_return co_await task;
}

QCoro::Task<int> aggregate_inline()
{
    co_return co_await take(Parts { Tally {}, 1 });
}

QCoro::Task<int> closure_inline()
{
    co_return co_await run([t = Tally {}] { return 2; });
}

struct Count
{
    int value;
    int made;
    int gone;
};

Count count(QCoro::Task<int> (*form)())
{
    g_made = g_gone = 0;
    int value = -1;
    auto outer = [](QCoro::Task<int> (*form)(), int &value) -> QCoro::Task<void> {
        auto task = form();
        value = co_await task;
    };
    auto running = outer(form, value);
    EXPECT_TRUE(velok::test::wait_until([&] { return running.isReady(); }, 5000));
    return { value, g_made, g_gone };
}

} // namespace

TEST(CoroutineTemporaries, ANamedTaskDestroysEachTemporaryOnce)
{
    for (auto [form, value] :
        { std::pair { &aggregate_named, 1 }, std::pair { &closure_named, 2 } }) {
        const Count c = count(form);
        EXPECT_EQ(c.value, value);
        EXPECT_GT(c.made, 0);
        EXPECT_EQ(c.gone, c.made);
    }
}

TEST(CoroutineTemporaries, Gcc12DestroysAnInlineClosureOrAggregateTwice)
{
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ == 12
    for (auto *form : { &aggregate_inline, &closure_inline }) {
        const Count c = count(form);
        EXPECT_GT(c.gone, c.made) << "this GCC 12 destroys each temporary once";
    }
#else
    GTEST_SKIP() << "only GCC 12 is known to get this wrong";
#endif
}
