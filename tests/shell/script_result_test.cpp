/*
 * Exercises the one-time channel that carries a script's result from a callback to its waiter, and
 * the JSON wrapper that tells a script's failure from its value. A slot and its receivers share
 * one future: delivering through the slot fills it, destroying the slot closes it, and
 * take_script_result() reads what is there. The tests deliver twice, destroy the slot unused, and
 * drop the receiver before delivery.
 */
#include <gtest/gtest.h>
#include <memory>

#include "shell/script_result.h"

using namespace velok::shell;

TEST(ScriptResultSlot, FirstDeliveryWins)
{
    auto slot = std::make_shared<ScriptResultSlot>();
    const QFuture<ScriptResult> receiver = slot->receiver();
    EXPECT_FALSE(receiver.isFinished());
    deliver_script_result(*slot, { true, QStringLiteral("\"first\"") });
    deliver_script_result(*slot, { false, QStringLiteral("second") });
    // The slot goes before the result is read, which shows that a delivered result outlives it.
    slot.reset();
    const auto got = take_script_result(receiver);
    ASSERT_TRUE(got);
    EXPECT_TRUE(got->ok);
    EXPECT_EQ(got->text, QStringLiteral("\"first\""));
    EXPECT_EQ(receiver.resultCount(), 1);
}

TEST(ScriptResultSlot, DestroyedUnrunClosesTheChannelAtOnce)
{
    auto slot = std::make_unique<ScriptResultSlot>();
    const QFuture<ScriptResult> receiver = slot->receiver();
    // The host copies its callback around; only the last copy going away closes the channel.
    auto shared = std::shared_ptr<ScriptResultSlot>(std::move(slot));
    auto copy = shared;
    shared.reset();
    EXPECT_FALSE(receiver.isFinished());
    copy.reset();
    EXPECT_TRUE(receiver.isFinished());
    // The future is finished but holds no result, so the waiter gets an empty optional instead of
    // waiting on.
    EXPECT_FALSE(take_script_result(receiver));
}

TEST(ScriptResultSlot, DeliveryAfterTheWaiterLeftIsDiscarded)
{
    auto slot = std::make_shared<ScriptResultSlot>();
    {
        QFuture<ScriptResult> receiver = slot->receiver();
    }
    deliver_script_result(*slot, { true, QStringLiteral("1") });
    deliver_script_result(*slot, { true, QStringLiteral("2") });
    // A receiver taken later still finds the first result, so dropping the earlier one did not
    // close the channel.
    EXPECT_EQ(take_script_result(slot->receiver())->text, QStringLiteral("1"));
}

TEST(ScriptResultSlot, WrappedResultsKeepFailuresApart)
{
    const struct
    {
        const char *name;
        QString text;
        bool ok;
        QString out;
    } cases[] = {
        { "a value", QStringLiteral(R"({"ok":true,"value":{"a":[1,2]}})"), true,
            QStringLiteral(R"({"a":[1,2]})") },
        { "undefined became null", QStringLiteral(R"({"ok":true,"value":null})"), true,
            QStringLiteral("null") },
        { "a thrown error", QStringLiteral(R"({"ok":false,"error":"x is not defined"})"), false,
            QStringLiteral("x is not defined") },
        { "an empty text", QString(), false,
            QStringLiteral("the page gave back no readable result") },
        { "not the wrapper's shape", QStringLiteral("42"), false,
            QStringLiteral("the page gave back no readable result") },
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const ScriptResult r = read_wrapped_result(c.text);
        EXPECT_EQ(r.ok, c.ok);
        EXPECT_EQ(r.text, c.out);
    }
    // The script travels as a JSON string, so quotes and line breaks in it cannot break out.
    const QString wrapped = wrap_script_for_result(QStringLiteral("\"a\"\n + '); alert(1); ('"));
    EXPECT_TRUE(wrapped.contains(QStringLiteral(R"(eval("\"a\"\n + '); alert(1); ('"))")));
}
