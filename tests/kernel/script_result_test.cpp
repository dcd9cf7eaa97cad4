#include <gtest/gtest.h>
#include <memory>
#include <optional>

#include "kernel/script_result.h"

using namespace velok;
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

TEST(ScriptResult, ValuesAndMessages)
{
    struct Case
    {
        QString text;
        std::optional<json> value;
        std::string message_start;
    } cases[] = {
        { "42", json(42), "" },
        { "true", json(true), "" },
        { R"({"a":[1,2]})", json { { "a", { 1, 2 } } }, "" },
        { R"("{\"ok\":true}")", json { { "ok", true } }, "" },
        // One layer only: the word null inside a string is null, a string in a string stays.
        { R"("null")", json(nullptr), "" },
        { R"("\"x\"")", json("x"), "" },
        { "null", std::nullopt, "Страница ещё не готова (скрипт не вернул результат)" },
        { R"("plain words")", std::nullopt,
            "[json.exception.parse_error.101] parse error at line 1, column 1" },
        { "{oops", std::nullopt, "Bad script result: {oops" },
        // Half of a surrogate pair, as JSON.stringify writes it for a page's broken text, at
        // either layer: U+FFFD, and the rest read.
        { R"({"texts":["a\ud83d b","\ude00c","pair \ud83d\ude00"]})",
            json { { "texts", { "a\uFFFD b", "\uFFFDc", "pair \U0001F600" } } }, "" },
        { R"("{\"texts\":[\"x\\ud800\"]}")", json { { "texts", { "x\uFFFD" } } }, "" },
        { R"("{\"t\":\"\\udbff\\u0041\"}")", json { { "t", "\uFFFDA" } }, "" },
        // An escaped backslash before "u" is no escape of a unit.
        { R"({"path":"C:\\ud800"})", json { { "path", "C:\\ud800" } }, "" },
    };
    for (const Case &c : cases) {
        auto r = parse_script_result(c.text);
        if (c.value) {
            ASSERT_TRUE(r.ok()) << c.text.toStdString() << ": " << r.error();
            EXPECT_EQ(*r, *c.value) << c.text.toStdString();
        } else {
            ASSERT_FALSE(r.ok()) << c.text.toStdString();
            EXPECT_EQ(r.error().rfind(c.message_start, 0), 0u) << r.error();
        }
    }
}

TEST(ScriptResult, LongBadTextIsCutAtTwoHundredCharacters)
{
    // Cyrillic letters and a character outside the BMP at the cut are never split.
    const QString text = QString(199, QChar(u'ж')) + QString::fromUtf8("😀") + QString(300, u'x');
    auto r = parse_script_result(text);
    ASSERT_FALSE(r.ok());
    const QString message = QString::fromStdString(r.error());
    EXPECT_EQ(message, "Bad script result: " + QString(199, QChar(u'ж')) + QString::fromUtf8("😀"));
}
