#include <QDir>
#include <QFile>
#include <QTest>
#include <QThread>
#include <QTimer>

#include <atomic>
#include <gtest/gtest.h>

#include "shell/single_instance.h"
#include "support/temp_folder.h"

using namespace velok;
using shell::SingleInstance;

namespace {

using Claim = core::Result<SingleInstance::Outcome>;

// The process that holds the folder, on a thread with its own event loop so that it answers
// while the test's thread makes later launches.
class Holder
{
public:
    explicit Holder(const QString &folder)
    {
        m_context.moveToThread(&m_thread);
        m_thread.start();
        run([&] {
            m_claim = SingleInstance::claim(folder, m_instance);
            if (m_instance)
                m_instance->on_request([this](const QString &) { ++requests; });
        });
    }
    ~Holder()
    {
        run([this] { m_instance.reset(); });
        m_thread.quit();
        m_thread.wait();
    }

    const Claim &claim() const { return m_claim; }
    void stop_listening()
    {
        run([this] { m_instance->stop_listening(); });
    }
    // Lets go of the folder `ms` from now, as an ending process does.
    void release_after(int ms)
    {
        QMetaObject::invokeMethod(&m_context,
            [this, ms] { QTimer::singleShot(ms, &m_context, [this] { m_instance.reset(); }); });
    }

    std::atomic<int> requests { 0 };

private:
    void run(const std::function<void()> &job)
    {
        QMetaObject::invokeMethod(&m_context, job, Qt::BlockingQueuedConnection);
    }

    QThread m_thread;
    QObject m_context;
    Claim m_claim = core::fail("not claimed");
    std::unique_ptr<SingleInstance> m_instance;
};

} // namespace

TEST(SingleInstance, ALaterLaunchHandsOverWaitsForAnEndingHolderOrFails)
{
    velok::test::TempFolder root;
    const QString folder = root.path();
    Holder holder(folder);
    ASSERT_TRUE(holder.claim().ok()) << holder.claim().error();
    EXPECT_EQ(*holder.claim(), SingleInstance::Outcome::Primary);

    // A holder that answers takes the request; the launch keeps nothing.
    std::unique_ptr<SingleInstance> later;
    Claim handed = SingleInstance::claim(folder, later, 5000);
    ASSERT_TRUE(handed.ok()) << handed.error();
    EXPECT_EQ(*handed, SingleInstance::Outcome::HandedOver);
    EXPECT_FALSE(later);
    EXPECT_TRUE(QTest::qWaitFor([&] { return holder.requests == 1; }));

    // A holder that has stopped answering and does not let go: the launch fails after its wait.
    holder.stop_listening();
    Claim refused = SingleInstance::claim(folder, later, 600);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), "another process holds the data folder and does not answer");
    EXPECT_FALSE(later);

    // A holder on its way out: the launch waits for the folder and holds it itself.
    holder.release_after(700);
    Claim taken = SingleInstance::claim(folder, later, 10000);
    ASSERT_TRUE(taken.ok()) << taken.error();
    EXPECT_EQ(*taken, SingleInstance::Outcome::Primary);
    EXPECT_TRUE(later);
    EXPECT_EQ(holder.requests, 1);
}

TEST(SingleInstance, AnotherNameOfTheSameFolderHandsOverToItsHolder)
{
    velok::test::TempFolder root;
    const QString folder = root.file("data");
    ASSERT_TRUE(QDir().mkpath(folder));
    ASSERT_TRUE(QDir().mkpath(root.file("elsewhere")));
    ASSERT_TRUE(QFile::link(folder, root.file("link")));
    Holder holder(folder);
    ASSERT_TRUE(holder.claim().ok()) << holder.claim().error();

    int expected = 0;
    for (const QString &other : { root.file("link"), root.file("elsewhere/../data"),
             root.file("data/"), root.file("./link/.") }) {
        SCOPED_TRACE(other.toStdString());
        std::unique_ptr<SingleInstance> later;
        Claim handed = SingleInstance::claim(other, later, 3000);
        ASSERT_TRUE(handed.ok()) << handed.error();
        EXPECT_EQ(*handed, SingleInstance::Outcome::HandedOver);
        EXPECT_FALSE(later);
        ++expected;
        EXPECT_TRUE(QTest::qWaitFor([&] { return holder.requests == expected; }));
    }
}
