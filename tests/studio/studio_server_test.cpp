/*
 * Drives start_studio_process through its outcomes: a program that comes up, one that exits early,
 * a server already answering, two starts at once and no program at all. Each start is a coroutine
 * that finish runs to its end. The tests then compare its result with the states sent, the log and
 * a fresh status. Environment scopes steer the fake program, so they are set before the start and
 * live until the test ends.
 */
#include <QCoreApplication>
#include <qcoro/qcorotask.h>

#include <gtest/gtest.h>

#include "fakes/fake_studio_server.h"
#include "studio/studio_status.h"
#include "studio_fixture.h"

using namespace velok;
using namespace velok::studio;
using velok::test::EnvScope;
using velok::test::StudioFixture;
using velok::test::wait_until;

namespace {

// GoogleTest builds a new object for each TEST_F, so the state and home of one test do not reach
// the next.
struct StudioServer : ::testing::Test, StudioFixture
{
    json status() { return velok::test::finish(studio_status_json(*state)); }
    // Reads the port at each call, so it follows a test that changes state->port.
    QString base() const { return QStringLiteral("http://127.0.0.1:%1").arg(state->port); }
};

} // namespace

TEST_F(StudioServer, AStartRunsTheProgramUntilItAnswersAndItsOutputReachesTheLog)
{
    install_program();
    json before = status();
    EXPECT_FALSE(before["running"]);
    EXPECT_TRUE(before["installed"]);
    EXPECT_TRUE(before["custom"]);
    EXPECT_EQ(before["home"], home().toStdString());

    auto started = velok::test::finish(start_studio_process(state));
    ASSERT_TRUE(started) << started.error();
    EXPECT_EQ(*started, base());

    // A successful start sends exactly two states, starting and then running. The size is asserted
    // first because the indexing below relies on it.
    const auto sent = states();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_TRUE(sent[0]["starting"]);
    EXPECT_FALSE(sent[1]["starting"]);
    EXPECT_TRUE(sent[1]["running"]);
    EXPECT_TRUE(sent[1]["ours"]);

    // The bytes that are no text do not stop the program's output: later lines still come.
    ASSERT_TRUE(
        wait_until([&] { return logged().contains(QStringLiteral("request /api/health")); }));
    // Copied only after the wait, since the program's output can arrive later than the start's own
    // result.
    const QStringList lines = logged();
    EXPECT_TRUE(lines.contains(QStringLiteral("Starting studio")));
    // Undecodable bytes become U+FFFD and the rest of their line is kept.
    EXPECT_TRUE(lines.contains(QStringLiteral("\ufffd\ufffd bytes that are no text")));
    EXPECT_TRUE(lines.contains(QStringLiteral("home ") + home()));
    EXPECT_TRUE(QDir(home() + QStringLiteral("/tmp")).exists());
    const json shown = status()["log"];
    EXPECT_LE(shown.size(), 40u);
    EXPECT_EQ(shown.front(), lines.front().toStdString());

    kill_studio_process(*state);
    // The status is polled because the server may go on answering for a moment after the kill.
    ASSERT_TRUE(wait_until([&] { return !status()["running"].get<bool>(); }));
    EXPECT_FALSE(status()["ours"]);
}

TEST_F(StudioServer, AProgramThatEndsFirstFailsTheStartWithItsLastLine)
{
    install_program();
    EnvScope exit_early("FAKE_STUDIO_EXIT", "3");
    auto started = velok::test::finish(start_studio_process(state));
    ASSERT_FALSE(started);
    // The message is a fixed prefix plus the last line the program wrote, so the user sees the
    // cause.
    EXPECT_EQ(started.error(), "Студия завершилась при запуске: fatal: no GPU, giving up");
    // A failed start must clear the flag as well, or the status would go on reporting a start in
    // progress.
    EXPECT_FALSE(state->starting);
    EXPECT_FALSE(studio_process_alive(*state));
}

TEST_F(StudioServer, AServerAlreadyAnsweringIsUsedAsItIs)
{
    velok::test::FakeStudioServer foreign;
    ASSERT_TRUE(foreign.listening());
    // Nothing is installed, so success can only come from the server on this port. No state is
    // sent because nothing was started.
    state->port = foreign.port();
    auto started = velok::test::finish(start_studio_process(state));
    ASSERT_TRUE(started) << started.error();
    EXPECT_TRUE(states().empty());
    const json s = status();
    EXPECT_TRUE(s["running"]);
    EXPECT_FALSE(s["ours"]);
    EXPECT_FALSE(s["installed"]); // outside the self-test mode only the program counts
}

TEST_F(StudioServer, TwoStartsAtOnceSpawnOneProgram)
{
    install_program();
    // The delay keeps the first start unfinished when the second one arrives.
    EnvScope slow("FAKE_STUDIO_SLOW_MS", "700");
    // A QCoro task begins to run when it is called, so both starts are under way before either is
    // awaited.
    auto first = start_studio_process(state);
    auto second = start_studio_process(state);
    auto a = velok::test::finish(std::move(first));
    auto b = velok::test::finish(std::move(second));
    ASSERT_TRUE(a) << a.error();
    ASSERT_TRUE(b) << b.error();
    // Both starts can return before the output is read, so the ready line is awaited before the
    // lines are counted.
    ASSERT_TRUE(wait_until([&] {
        return logged().count(QStringLiteral("Studio ready on port %1").arg(state->port)) == 1;
    }));
    EXPECT_EQ(logged().count(QStringLiteral("Starting studio")), 1);
}

TEST_F(StudioServer, WithoutAProgramNothingStarts)
{
    auto started = velok::test::finish(start_studio_process(state));
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error(), "Tessary не установлен");

    // In the self-test mode the studio is whatever answers at VELOK_STUDIO_URL.
    install_program();
    velok::test::FakeStudioServer fake;
    EnvScope e2e("ZARN_E2E", "1");
    // The added slash must be gone from the returned address and from the API, which would
    // otherwise end in "//v1".
    EnvScope url("VELOK_STUDIO_URL", fake.url() + "/");
    auto tested = velok::test::finish(start_studio_process(state));
    ASSERT_TRUE(tested) << tested.error();
    EXPECT_EQ(*tested, QString::fromUtf8(fake.url()));
    // A program is installed too, yet "ours" stays false: the address decides and that program is
    // not started.
    const json s = status();
    EXPECT_TRUE(s["installed"]);
    EXPECT_FALSE(s["ours"]);
    EXPECT_EQ(s["api"], (fake.url() + "/v1").toStdString());
}

TEST_F(StudioServer, ACustomHomeOfBlanksIsNone)
{
    // The guard is a temporary that ends with this statement, so the settings are unlocked again
    // before the calls below.
    state->settings->lock()->settings.studio_home = " \t ";
    // Emptied so that a value from the developer's own environment cannot supply a custom home.
    EnvScope env_home("UNSLOTH_STUDIO_HOME", "");
    EXPECT_EQ(custom_studio_home(*state), std::nullopt);
    EXPECT_TRUE(studio_child_env(*state).empty());
    const json s = status();
    EXPECT_FALSE(s["custom"]);
    EXPECT_EQ(s["home"], (QDir::homePath() + QStringLiteral("/.unsloth/studio")).toStdString());
}
