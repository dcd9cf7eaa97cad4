/*
 * Tests popups at the level of the kernel calls that open, resize and close them, with no page
 * script taking part in the checks. The fixture builds a fresh host, main window and popup state
 * for each test, while the runtime is started once for the suite. Opening and resizing are
 * coroutines, so the helpers spawn them on the runtime and wait for a flag before the test goes
 * on. Results are read from the geometry and labels of the host's web views, from the popup state,
 * and from the events that a recording sink collects.
 */
#include <QApplication>

#include <atomic>
#include <gtest/gtest.h>
#include <memory>
#include <mutex>

#include "context/assets.h"
#include "host/app_host.h"
#include "host/runtime.h"
#include "kernel/app_state.h"
#include "kernel/events.h"
#include "kernel/popup.h"
#include "kernel/popup_state.h"
#include "kernel/webview_setup.h"
#include "shell/main_window.h"
#include "support/temp_folder.h"

using namespace velok;
using namespace velok::shell;
using namespace velok;
using velok::test::wait_until;

namespace {

// What the event sink has received. The mutex guards the list both when the sink appends and when
// a test counts.
struct Recorded
{
    std::mutex mutex;
    std::vector<std::pair<QString, std::string>> events; // label, event
    int count(const char *event)
    {
        std::lock_guard g(mutex);
        int n = 0;
        for (const auto &e : events)
            n += e.second == event;
        return n;
    }
};

// The main window with its UI web view, as setup builds it, and the popup state.
class PopupView : public ::testing::Test
{
protected:
    static void SetUpTestSuite() { host::Runtime::instance().start(); }

    void SetUp() override
    {
        app = std::make_unique<host::AppHost>(context::AssetTable::embedded());
        state.popup = std::make_shared<kernel::PopupState>();
        app->manage(&state);
        kernel::configure_new_webviews(*app);
        ASSERT_TRUE(create_main_window(*app).ok());
        app->window(QStringLiteral("main"))->show();
        // Installed last, so events sent while the window is built are not recorded. The sink
        // holds its own reference to the record.
        kernel::set_event_sink(
            [r = recorded](const QString &label, std::string_view event, const json &) {
                std::lock_guard g(r->mutex);
                r->events.emplace_back(label, std::string(event));
            });
    }
    void TearDown() override
    {
        // The sink goes before the host, so nothing sent during the teardown reaches the record.
        kernel::set_event_sink({});
        app.reset();
    }

    // Runs the opening to its end and returns its result. The flag and the result are shared with
    // the coroutine, so they stay valid if the wait gives up first; the result is then still empty
    // and becomes the "timed out" failure.
    core::Result<void> open(const char *kind, kernel::PopupRect r, bool up = false)
    {
        auto done = std::make_shared<std::atomic<bool>>(false);
        auto result = std::make_shared<std::optional<core::Result<void>>>();
        host::AppHost *a = app.get();
        const std::string k = kind;
        host::Runtime::instance().spawn([a, k, r, up, done, result]() -> QCoro::Task<void> {
            QString init = ui_init_script(*a);
            auto opening = kernel::open_popup(*a, k, r, up, std::move(init));
            // The result must be stored before the flag is set, since the waiting side reads it
            // once the flag is true.
            result->emplace(co_await opening);
            done->store(true);
        });
        EXPECT_TRUE(wait_until([&] { return done->load(); }));
        return result->value_or(core::fail("timed out"));
    }
    // Reports a card height as the page would and returns once it has been applied, so the
    // geometry can be checked straight after.
    void resize(double height)
    {
        auto done = std::make_shared<std::atomic<bool>>(false);
        host::AppHost *a = app.get();
        host::Runtime::instance().spawn([a, height, done]() -> QCoro::Task<void> {
            auto resizing = kernel::resize_popup(*a, height);
            co_await resizing;
            done->store(true);
        });
        EXPECT_TRUE(wait_until([&] { return done->load(); }));
    }
    std::vector<host::WebView *> popups() const
    {
        std::vector<host::WebView *> out;
        for (host::WebView *v : app->webviews())
            if (v->label().startsWith(QLatin1String("popup-")))
                out.push_back(v);
        return out;
    }

    // Declared before the host, which keeps a pointer to it: members are destroyed in reverse
    // order, so the state outlives the host.
    kernel::AppState state;
    std::unique_ptr<host::AppHost> app;
    std::shared_ptr<Recorded> recorded = std::make_shared<Recorded>();
};

} // namespace

TEST_F(PopupView, OpensAsPlaceholderThenTakesItsPlaceAndSize)
{
    // A window with room below the popup for more than 640 pixels: 900 - 48 - 4.
    app->window(QStringLiteral("main"))->resize(1200, 900);
    ASSERT_TRUE(wait_until([&] { return app->window(QStringLiteral("main"))->height() == 900; }));
    ASSERT_TRUE(open("appmenu", { 500, 48, 380, 460 }).ok());
    auto views = popups();
    ASSERT_EQ(views.size(), 1u);
    EXPECT_EQ(views[0]->label(), QStringLiteral("popup-0"));
    // The placeholder is one pixel in the top right corner of the requested place: 500 + 380 - 1 =
    // 879.
    EXPECT_EQ(views[0]->geometry(), QRect(879, 48, 1, 1));
    EXPECT_TRUE(wait_until([&] { return views[0]->url().path() == QLatin1String("/popup.html"); }));

    // Heights asked for and the places they give: 20 is raised to the minimum of 40, 700 passes
    // unchanged although 460 was expected at opening, and 1000 is cut to the 848 that the window
    // leaves.
    const struct
    {
        double height;
        QRect geometry;
    } steps[] = { { 301, { 500, 48, 380, 301 } }, { 20, { 500, 48, 380, 40 } },
        { 700, { 500, 48, 380, 700 } }, { 1000, { 500, 48, 380, 848 } } };
    for (const auto &s : steps) {
        resize(s.height);
        EXPECT_EQ(views[0]->geometry(), s.geometry) << s.height;
    }
}

// For an upward popup the given y is the bottom edge. The placeholder sits at 700 - 1 = 699, and a
// height of 300 puts the top at 700 - 300 = 400.
TEST_F(PopupView, UpwardPopupKeepsItsBottomEdge)
{
    ASSERT_TRUE(open("voice", { 200, 700, 400, 460 }, true).ok());
    host::WebView *view = popups().at(0);
    EXPECT_EQ(view->geometry(), QRect(599, 699, 1, 1));
    resize(300);
    EXPECT_EQ(view->geometry(), QRect(200, 400, 400, 300));
}

TEST_F(PopupView, PageThatNeverReportsIsShownAfterTheFallback)
{
    // The fallback needs no page: a popup that does not size itself gets its expected size.
    ASSERT_TRUE(open("translate", { 100, 700, 420, 360 }, true).ok());
    host::WebView *view = popups().at(0);
    // No height is ever reported here, so the expected 360 applies: the top is 700 - 360 = 340.
    EXPECT_TRUE(wait_until([&] { return view->geometry() == QRect(100, 340, 420, 360); }, 5000))
        << view->geometry().x() << "," << view->geometry().y();
}

// The kind is checked before the open popup is closed, so a refused call sends no "popup:closed".
TEST_F(PopupView, UnknownKindLeavesTheOpenPopupAlone)
{
    ASSERT_TRUE(open("profile", { 10, 10, 300, 460 }).ok());
    auto r = open("menu", { 10, 10, 300, 460 });
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "unknown popup menu");
    EXPECT_EQ(popups().size(), 1u);
    EXPECT_EQ(recorded->count("popup:closed"), 0);
}

TEST_F(PopupView, ReopeningClosesTheOldOneFirst)
{
    ASSERT_TRUE(open("profile", { 10, 10, 300, 460 }).ok());
    ASSERT_TRUE(open("appmenu", { 10, 10, 380, 460 }).ok());
    auto views = popups();
    ASSERT_EQ(views.size(), 1u);
    // Labels are numbered by opening, so the second popup is popup-1, and replacing the first has
    // sent one close.
    EXPECT_EQ(views[0]->label(), QStringLiteral("popup-1"));
    EXPECT_EQ(recorded->count("popup:closed"), 1);
    kernel::close_popup(*app);
    EXPECT_TRUE(popups().empty());
    EXPECT_EQ(recorded->count("popup:closed"), 2);
    // Nothing open: closing again sends nothing.
    kernel::close_popup(*app);
    EXPECT_EQ(recorded->count("popup:closed"), 2);
}

// Spawns six openings without waiting between them. Whatever order they finish in, one view
// remains, the state names that view, and each of the other five has sent one close; closing the
// last makes six.
TEST_F(PopupView, OverlappingOpensLeaveOnePopupThatCloses)
{
    constexpr int n = 6;
    auto done = std::make_shared<std::atomic<int>>(0);
    host::AppHost *a = app.get();
    for (int i = 0; i < n; ++i) {
        host::Runtime::instance().spawn([a, done, i]() -> QCoro::Task<void> {
            const char *kind = i % 2 ? "profile" : "password";
            const kernel::PopupRect r { 10, 10, 300, 460 };
            auto opening = kernel::open_popup(*a, kind, r, false, QString());
            co_await opening;
            done->fetch_add(1);
        });
    }
    ASSERT_TRUE(wait_until([&] { return done->load() == n; }));
    ASSERT_EQ(popups().size(), 1u);
    EXPECT_EQ(state.popup->open_label.get(), popups()[0]->label());
    EXPECT_EQ(recorded->count("popup:closed"), n - 1);
    kernel::close_popup(*app);
    EXPECT_TRUE(popups().empty());
    EXPECT_EQ(recorded->count("popup:closed"), n);
}

TEST_F(PopupView, MissingMainWindowFailsAfterClosing)
{
    ASSERT_TRUE(open("profile", { 10, 10, 300, 460 }).ok());
    delete app->window(QStringLiteral("main"));
    auto r = open("profile", { 10, 10, 300, 460 });
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "main window is gone");
    // The failed opening still uses up a number: the count goes from 0 to 1 with the first popup
    // and to 2 with the failure, and no label is left behind.
    EXPECT_EQ(state.popup->generation.load(), 2u);
    EXPECT_FALSE(state.popup->open_label.get());
}
