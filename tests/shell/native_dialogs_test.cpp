/*
 * Runs the shell's dialog and window commands as the front-end would and answers their message
 * boxes by clicking real buttons. A command starts as a task on the runtime, its box appears among
 * the application's top-level widgets, and its result is posted back to the main thread, where the
 * test polls for it. While a confirm box is open the page view is hidden through a shared cover in
 * the app state, and the fixture records each change of that cover. The runtime must be running
 * and the commands registered before a command is called.
 */
#include <QApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>
#include <optional>
#include <vector>

#include "host/app_host.h"
#include "host/runtime.h"
#include "kernel/app_state.h"
#include "kernel/command.h"
#include "settings/i18n.h"
#include "settings/settings_store.h"
#include "shell/app_commands.h"
#include "support/temp_folder.h"

using namespace velok;
using velok::test::wait_until;

namespace {

class NativeDialogs : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        // Done once for the suite: call() needs a running runtime to spawn on and registered
        // commands to look up.
        host::Runtime::instance().start();
        shell::register_app_commands();
    }
    static void TearDownTestSuite() { host::Runtime::instance().stop(); }

    void SetUp() override
    {
        app.manage(&state);
        // Records each switch of the page view, so a test can check how often it changed and not
        // just how it ended.
        state.view_cover.set_apply([this](bool hidden) { applied.push_back(hidden); });
    }

    // Starts a bound task command on the runtime; its answer lands in `out`.
    void call(const char *name, json args, std::optional<kernel::CommandResult> &out)
    {
        const kernel::BoundCommand *bound = kernel::bound_command(name);
        // In a helper a failed ASSERT leaves this function only, not the test. The result then
        // stays empty and the caller's wait runs out.
        ASSERT_TRUE(bound && bound->task) << name;
        kernel::TaskCommand task = bound->task;
        kernel::CommandContext ctx { app, state, QStringLiteral("ui"), QString(), QString() };
        // Task, context and arguments are copied into the closure because call() returns while the
        // command is still waiting for its box. The result is taken by reference, so the caller's
        // optional has to outlive the command.
        host::Runtime::instance().spawn([task, ctx, args, &out]() -> QCoro::Task<void> {
            auto running = task(ctx, args);
            kernel::CommandResult r = co_await running;
            // The result is stored on the main thread, the same one that polls it, so it needs no
            // lock.
            host::post_to_main([r, &out] { out = r; });
        });
    }

    static std::vector<QMessageBox *> boxes()
    {
        std::vector<QMessageBox *> out;
        // A closed box can remain among the top-level widgets until it is deleted, so only visible
        // ones count.
        for (QWidget *w : QApplication::topLevelWidgets())
            if (auto *box = qobject_cast<QMessageBox *>(w); box && box->isVisible())
                out.push_back(box);
        return out;
    }

    static QAbstractButton *button(QMessageBox *box, const QString &text)
    {
        // Matches the exact label, so the lookup also checks the button's text; null means that no
        // button reads like that.
        for (QAbstractButton *b : box->buttons())
            if (b->text() == text)
                return b;
        return nullptr;
    }

    host::AppHost app { context::AssetTable({}, {}) };
    kernel::AppState state;
    std::vector<bool> applied;
};

} // namespace

TEST_F(NativeDialogs, ConfirmAnswerReachesTheCaller)
{
    const struct
    {
        const char *press;
        bool answer;
    } cases[] = { { "Да", true }, { "Отмена", false } };
    for (const auto &c : cases) {
        std::optional<kernel::CommandResult> result;
        call("ui_confirm", json { { "message", "Удалить всё?" } }, result);
        // The box is opened from a task and not inside call(), so it has to be awaited before it
        // can be inspected.
        ASSERT_TRUE(wait_until([] { return boxes().size() == 1; }));
        QMessageBox *box = boxes().front();
        EXPECT_EQ(box->text(), QStringLiteral("Удалить всё?"));
        EXPECT_EQ(box->windowTitle(), QStringLiteral("Velok App"));
        EXPECT_EQ(box->icon(), QMessageBox::Warning);
        EXPECT_TRUE(state.view_cover.hidden());
        QAbstractButton *b = button(box, QString::fromUtf8(c.press));
        ASSERT_TRUE(b);
        b->click();
        ASSERT_TRUE(wait_until([&] { return result.has_value(); }));
        ASSERT_TRUE(result->ok()) << result->error();
        EXPECT_EQ(result->value(), json(c.answer)) << c.press;
        EXPECT_FALSE(state.view_cover.hidden());
    }
}

TEST_F(NativeDialogs, ConfirmButtonsSpeakTheInterfaceLanguage)
{
    // The other tests here set no settings store and meet the Russian labels; with a store, the
    // language is read from it for each box.
    state.settings = std::make_shared<core::Locked<settings::SettingsStore>>();
    for (const char *lang : { "en", "de", "ru" }) {
        state.settings->lock()->settings.language = lang;
        std::optional<kernel::CommandResult> result;
        call("ui_confirm", json { { "message", "?" } }, result);
        ASSERT_TRUE(wait_until([] { return boxes().size() == 1; }));
        QMessageBox *box = boxes().front();
        const QString yes = settings::translate(lang, QStringLiteral("Да"));
        const QString no = settings::translate(lang, QStringLiteral("Отмена"));
        // Russian is the source language, so its label equals the source text. For the others an
        // equal text would mean a missing translation.
        if (std::string_view(lang) != "ru") {
            EXPECT_NE(yes, QStringLiteral("Да")) << lang;
        }
        ASSERT_TRUE(button(box, no)) << lang;
        QAbstractButton *b = button(box, yes);
        ASSERT_TRUE(b) << lang;
        b->click();
        ASSERT_TRUE(wait_until([&] { return result.has_value(); }));
        EXPECT_EQ(result->value(), json(true)) << lang;
    }
}

// Closing the box without pressing a button still completes the command, with false, so the caller
// is not left waiting.
TEST_F(NativeDialogs, ClosingTheBoxAnswersNo)
{
    std::optional<kernel::CommandResult> result;
    call("ui_confirm", json { { "message", "?" } }, result);
    ASSERT_TRUE(wait_until([] { return boxes().size() == 1; }));
    boxes().front()->close();
    ASSERT_TRUE(wait_until([&] { return result.has_value(); }));
    EXPECT_EQ(result->value(), json(false));
}

TEST_F(NativeDialogs, TwoConfirmBoxesLeaveThePageViewShownOnlyAfterBoth)
{
    std::optional<kernel::CommandResult> first, second;
    call("ui_confirm", json { { "message", "первый" } }, first);
    ASSERT_TRUE(wait_until([] { return boxes().size() == 1; }));
    call("ui_confirm", json { { "message", "второй" } }, second);
    ASSERT_TRUE(wait_until([] { return boxes().size() == 2; }));

    // The order of top-level widgets is not specified, so the boxes are told apart by their text.
    QMessageBox *a = boxes()[0]->text() == QStringLiteral("первый") ? boxes()[0] : boxes()[1];
    QMessageBox *b = a == boxes()[0] ? boxes()[1] : boxes()[0];
    button(a, QStringLiteral("Отмена"))->click();
    ASSERT_TRUE(wait_until([&] { return first.has_value(); }));
    EXPECT_EQ(first->value(), json(false));
    EXPECT_TRUE(state.view_cover.hidden()); // the second box still covers it

    button(b, QStringLiteral("Да"))->click();
    ASSERT_TRUE(wait_until([&] { return second.has_value(); }));
    EXPECT_EQ(second->value(), json(true));
    EXPECT_FALSE(state.view_cover.hidden());
    // Two boxes give one hide and one show: the second box finds the view already hidden, and the
    // first answer must not bring it back. A plain flag without counting would show the page under
    // the open box.
    EXPECT_EQ(applied, (std::vector<bool> { true, false }));
}

TEST_F(NativeDialogs, AlertWaitsForItsBox)
{
    std::optional<kernel::CommandResult> result;
    call("ui_alert", json { { "message", "Не удалось" } }, result);
    ASSERT_TRUE(wait_until([] { return boxes().size() == 1; }));
    EXPECT_EQ(boxes().front()->icon(), QMessageBox::Critical);
    EXPECT_FALSE(state.view_cover.hidden()); // an alert leaves the page view alone
    // Lets the event loop run for a while, so a command that answered without waiting for its box
    // would have delivered its result by now.
    QTest::qWait(50);
    EXPECT_FALSE(result.has_value());
    boxes().front()->button(QMessageBox::Ok)->click();
    ASSERT_TRUE(wait_until([&] { return result.has_value(); }));
    EXPECT_EQ(result->value(), json(nullptr));
}

TEST_F(NativeDialogs, AppMenuInfoWithoutTabs)
{
    std::optional<kernel::CommandResult> result;
    call("app_menu_info", json::object(), result);
    ASSERT_TRUE(wait_until([&] { return result.has_value(); }));
    const json &v = result->value();
    // With no tab open the command still succeeds and falls back to neutral values: zoom 1.0 and
    // an empty address.
    EXPECT_EQ(v["zoom"], json(1.0));
    EXPECT_EQ(v["url"], json(""));
    EXPECT_EQ(v["fullscreen"], json(false));
    EXPECT_EQ(v["devtools"], json(true));
    EXPECT_EQ(v["mac"], json(false));
}

// No main window was created in this fixture, so the command has to report an error through its
// result.
TEST_F(NativeDialogs, FullscreenWithoutWindowFails)
{
    std::optional<kernel::CommandResult> result;
    call("app_fullscreen", json::object(), result);
    ASSERT_TRUE(wait_until([&] { return result.has_value(); }));
    ASSERT_FALSE(result->ok());
    EXPECT_EQ(result->error(), "main window is gone");
}
