#include <gtest/gtest.h>
#include <memory>

#include "kernel/script_result.h"

using namespace velok::kernel;

TEST(ScriptResultSlot, FirstDeliveryWins)
{
    auto slot = std::make_shared<ScriptResultSlot>();
    const QFuture<ScriptResult> receiver = slot->receiver();
    EXPECT_FALSE(receiver.isFinished());
    deliver_script_result(*slot, { true, QStringLiteral("\"first\"") });
    deliver_script_result(*slot, { false, QStringLiteral("second") });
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
    EXPECT_EQ(take_script_result(slot->receiver())->text, QStringLiteral("1"));
}
