// Popups as the UI page opens them: through its own `openPopup`, the bridge and the popup
// commands, with the popup page drawing its card and calling back through its own bridge.
#include <QApplication>
#include <QLineEdit>
#include <QPointer>
#include <QTest>
#include <qcoro/qcorotimer.h>

#include <atomic>
#include <cmath>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <optional>

#include "context/assets.h"
#include "context/authority.h"
#include "host/access.h"
#include "host/app_host.h"
#include "host/runtime.h"
#include "host/scheme.h"
#include "host/script.h"
#include "kernel/app_state.h"
#include "kernel/catalogue.h"
#include "kernel/dispatcher.h"
#include "kernel/popup_state.h"
#include "kernel/webview_setup.h"
#include "shell/app_commands.h"
#include "shell/main_window.h"
#include "shell/popup_commands.h"
#include "shell/setup.h"
#include "shell/ui_ready_commands.h"
#include "support/page_script.h"
#include "support/temp_folder.h"

using namespace velok;
using velok::test::await_page;
using velok::test::wait_until;

namespace {

// What the fake commands of the tests below answer.
std::atomic<int> g_zoom_percent { 100 };
std::atomic<bool> g_signed_in { false };
std::atomic<bool> g_release_signout { false };
std::atomic<int> g_signouts { 0 };

// Stand-ins for the tab, account and infrastructure commands the popup cards call.
void bind_fake_card_commands()
{
    kernel::bind_task_command(
        "tab_zoom", [](kernel::CommandContext, json args) -> QCoro::Task<kernel::CommandResult> {
            const double delta = args.value("delta", 0.0);
            g_zoom_percent = delta == 0 ? 100 : g_zoom_percent + int(std::lround(delta * 100));
            co_return json(g_zoom_percent / 100.0);
        });
    kernel::bind_task_command(
        "profile_menu", [](kernel::CommandContext, json) -> QCoro::Task<kernel::CommandResult> {
            json profile = { { "signedIn", g_signed_in.load() } };
            if (g_signed_in) {
                profile["name"] = "Test User";
                profile["email"] = "test@example.org";
            }
            co_return json { { "profile", profile }, { "host", "infra.example.org" } };
        });
    kernel::bind_task_command(
        "infra_signout", [](kernel::CommandContext, json) -> QCoro::Task<kernel::CommandResult> {
            ++g_signouts;
            while (!g_release_signout) {
                auto pause = QCoro::sleepFor(std::chrono::milliseconds(20));
                co_await pause;
            }
            co_return json();
        });
}

// The own scheme must exist before the application object does.
const bool g_scheme = [] {
    host::register_app_scheme();
    return true;
}();

// The UI page's module, the very instance that index.html runs. Imported only once the document
// has been parsed: an earlier import would run the module ahead of the page's classic scripts.
const QString k_ui = QStringLiteral("import(location.origin + '/app.js').then((m) => m.ui)");
const QString k_ui_when_parsed = QStringLiteral(
    "(document.readyState === 'loading' ? Promise.resolve({ openPopup: 'not yet' }) : %1)")
                                     .arg(k_ui);

class PopupThroughBridge : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        host::Runtime::instance().start();
        ASSERT_TRUE(shell::install_command_authority().ok());

        s_state = new kernel::AppState;
        s_state->popup = std::make_shared<kernel::PopupState>();
        s_app = new host::AppHost(context::AssetTable::embedded());
        s_app->manage(s_state);
        shell::register_shell_commands();
        shell::register_app_commands();
        shell::register_popup_commands();
        bind_fake_card_commands();
        kernel::install_dispatcher(*s_app);
        kernel::configure_new_webviews(*s_app);
        ASSERT_TRUE(shell::create_main_window(*s_app).ok());

        host::HostWindow *main = s_app->window(QStringLiteral("main"));
        main->show();
        main->activateWindow();
        ASSERT_TRUE(wait_until([main] { return QApplication::activeWindow() == main; }));

        host::WebView *ui = s_app->webview(QStringLiteral("ui"));
        // The page may still be loading: ask again until its module answers.
        json ready;
        ASSERT_TRUE(wait_until(
            [&] {
                ready = await_page(ui,
                    k_ui_when_parsed + QStringLiteral(".then((ui) => typeof ui.openPopup)"), -1,
                    3000);
                return ready == json({ { "ok", "function" } });
            },
            30000))
            << ready.dump();
        // Every "popup:closed" that reaches the page, counted apart from the page's own record,
        // and every "ui:command".
        ASSERT_EQ(await_page(ui,
                      QStringLiteral("(async () => { window.__closed = 0; await "
                                     "__VELOK__.event.listen('popup:closed', () => __closed++); "
                                     "window.__commands = []; await "
                                     "__VELOK__.event.listen('ui:command', (e) => "
                                     "__commands.push(e.payload)); return true; })()")),
            json({ { "ok", true } }));
    }
    static void TearDownTestSuite()
    {
        delete s_app;
        host::Runtime::instance().stop();
    }

    static host::WebView *ui() { return s_app->webview(QStringLiteral("ui")); }

    static host::WebView *only_popup()
    {
        host::WebView *found = nullptr;
        int n = 0;
        for (host::WebView *v : s_app->webviews())
            if (v->label().startsWith(QLatin1String("popup-"))) {
                found = v;
                ++n;
            }
        return n == 1 ? found : nullptr;
    }

    // The popup page's card as its page measures it: height and whether it drew any item.
    static json card(host::WebView *popup)
    {
        return await_page(popup,
            QStringLiteral("(() => { const c = document.getElementById('card');"
                           " return { height: c.getBoundingClientRect().height,"
                           " items: Array.from(c.querySelectorAll('[data-t]'), (e) => "
                           "e.dataset.t), text: c.innerText,"
                           " }; })()"))
            .value("ok", json());
    }

    // Waits until the popup has drawn its card and its web view has the height the card asks for.
    static bool sized_to_card(host::WebView *popup, json &measured)
    {
        return wait_until(
            [&] {
                measured = card(popup);
                // An empty card is the page before it has drawn.
                if (!measured.is_object() || measured["text"].get<std::string>().empty())
                    return false;
                const double asked = std::ceil(measured["height"].get<double>());
                return popup->height() == int(std::clamp(asked, 40.0, 640.0));
            },
            15000);
    }

    // Opens the popup of `kind` under the settings button, as a click on it would.
    static json open_under_settings(const char *kind)
    {
        return await_page(ui(),
            k_ui
                + QStringLiteral(".then((ui) => ui.openPopup('%1', "
                                 "document.querySelector('#app-settings')))")
                      .arg(QLatin1String(kind)));
    }

    static json ui_record()
    {
        return await_page(ui(),
            k_ui
                + QStringLiteral(
                    ".then((ui) => ({ kind: ui.popup.kind, closedKind: ui.popup.closedKind,"
                    " pressed: document.querySelector('#app-settings').classList.contains("
                    "'pressed'), closed: window.__closed }))"))
            .value("ok", json());
    }

    static void expect_placed_under_settings(host::WebView *popup, int width)
    {
        const json r = await_page(ui(),
            QStringLiteral("(() => { const b = document.querySelector('#app-settings');"
                           " const r = b.getBoundingClientRect();"
                           " return { shown: b.offsetParent !== null, right: r.right,"
                           " bottom: r.bottom, inner: innerWidth }; })()"))
                           .value("ok", json());
        ASSERT_TRUE(r.is_object());
        ASSERT_TRUE(r["shown"].get<bool>());
        // The card's right edge 6 px right of the button's, inside the window; 2 px below it.
        const double right = std::min(r["right"].get<double>() + 6, r["inner"].get<double>() - 2);
        EXPECT_NEAR(popup->x() + popup->width(), right, 1.0);
        EXPECT_NEAR(popup->y(), r["bottom"].get<double>() + 2, 1.0);
        EXPECT_EQ(popup->width(), width);
    }

    // Runs `close` on the open popup of `kind` and checks that it goes, that the UI hears one
    // "popup:closed" and forgets the popup. Returns the UI's record after the close.
    static json expect_closed_once(const char *kind, const std::function<void()> &close)
    {
        const int closed_before = ui_record()["closed"].get<int>();
        close();
        EXPECT_TRUE(wait_until([] { return only_popup() == nullptr; }));
        EXPECT_FALSE(s_state->popup->open_label.get());
        json record;
        EXPECT_TRUE(wait_until([&] {
            record = ui_record();
            return record.is_object() && record["closed"] == closed_before + 1;
        })) << record.dump();
        EXPECT_EQ(record["kind"], "");
        EXPECT_EQ(record["closedKind"], kind);
        // Nothing follows the one close: a close asked for now finds no popup, and its answer
        // comes after any "popup:closed" the last one could still send.
        EXPECT_EQ(await_page(
                      ui(), QStringLiteral("__VELOK__.invoke('popup_close').then(() => __closed)")),
            json({ { "ok", closed_before + 1 } }));
        return record;
    }

    static void send_key(host::WebView *view, Qt::Key key)
    {
        QWidget *target = view->focusProxy() ? view->focusProxy() : view;
        QTest::keyClick(target, key);
    }

    // Waits until `expr` is true in the page of `view`.
    static bool page_true(host::WebView *view, const QString &expr)
    {
        return wait_until([&] {
            return await_page(view, expr, -1, 3000) == json({ { "ok", true } });
        });
    }
    // Whether `expr` comes true in the page of `view` before the view is closed.
    static bool true_while_open(host::WebView *view, const QString &expr)
    {
        const QPointer<host::WebView> open(view);
        bool seen = false;
        wait_until([&] {
            if (!open)
                return true;
            auto r = std::make_shared<std::optional<core::Result<json>>>();
            host::run_script(
                open, expr, open->bridge_world(), [r](core::Result<json> x) { *r = std::move(x); });
            wait_until([&] { return !open || r->has_value(); }, 2000);
            seen = r->has_value() && r->value().ok() && *r->value() == json(true);
            return seen;
        });
        return seen && open;
    }
    static json page_value(host::WebView *view, const QString &expr)
    {
        return await_page(view, expr).value("ok", json());
    }

    // Opens the popup of `kind` and waits until it has drawn its card and taken its size.
    static host::WebView *open_drawn(const char *kind)
    {
        // A popup of the same kind closed a moment ago is not reopened by the next press.
        QTest::qWait(350);
        EXPECT_EQ(open_under_settings(kind), json({ { "ok", nullptr } }));
        host::WebView *popup = nullptr;
        EXPECT_TRUE(wait_until([&] { return (popup = only_popup()) != nullptr; }));
        json measured;
        EXPECT_TRUE(popup && sized_to_card(popup, measured)) << measured.dump();
        return popup;
    }

    static inline kernel::AppState *s_state = nullptr;
    static inline host::AppHost *s_app = nullptr;
};

} // namespace

TEST_F(PopupThroughBridge, AppMenuOpensAtItsButtonSizesItselfAndClosesOnEscape)
{
    const std::uint32_t before = s_state->popup->generation.load();
    ASSERT_EQ(open_under_settings("appmenu"), json({ { "ok", nullptr } }));
    host::WebView *popup = nullptr;
    ASSERT_TRUE(wait_until([&] { return (popup = only_popup()) != nullptr; }));
    EXPECT_EQ(popup->label(), QStringLiteral("popup-%1").arg(before));

    json measured;
    ASSERT_TRUE(sized_to_card(popup, measured)) << measured.dump();
    // The card is the app menu's, drawn from the popup's own calls.
    const std::vector<std::string> items = measured["items"];
    for (const char *id : { "new-tab", "app:tools", "zoom-in", "app:pane:updates", "quit" })
        EXPECT_NE(std::find(items.begin(), items.end(), id), items.end()) << id;
    EXPECT_NE(measured["text"].get<std::string>().find("100 %"), std::string::npos);
    expect_placed_under_settings(popup, 380);
    EXPECT_EQ(ui_record()["kind"], "appmenu");
    EXPECT_TRUE(ui_record()["pressed"].get<bool>());

    const json record = expect_closed_once("appmenu", [popup] { send_key(popup, Qt::Key_Escape); });
    EXPECT_FALSE(record.value("pressed", true));
}

TEST_F(PopupThroughBridge, PopupFollowsItsCard)
{
    // The reopen guard of the previous test's popup does not concern another kind.
    ASSERT_EQ(open_under_settings("profile"), json({ { "ok", nullptr } }));
    host::WebView *popup = nullptr;
    ASSERT_TRUE(wait_until([&] { return (popup = only_popup()) != nullptr; }));
    json measured;
    ASSERT_TRUE(sized_to_card(popup, measured)) << measured.dump();
    expect_placed_under_settings(popup, 300);

    // A card that grows to a fractional height gets the next whole pixel.
    ASSERT_EQ(await_page(popup,
                  QStringLiteral("(() => { document.getElementById('card').style.minHeight = "
                                 "'321.2px'; return true; })()")),
        json({ { "ok", true } }));
    ASSERT_TRUE(wait_until([&] { return popup->height() == 322; })) << popup->height();
    ASSERT_TRUE(sized_to_card(popup, measured)) << measured.dump();
    expect_placed_under_settings(popup, 300);

    // Escape closes it through the page, and the UI learns of it.
    expect_closed_once("profile", [popup] { send_key(popup, Qt::Key_Escape); });
}

TEST_F(PopupThroughBridge, LosingTheFocusClosesThePopupOnce)
{
    host::HostWindow *main = s_app->window(QStringLiteral("main"));
    // The focus leaves for another widget of the window, or for another window altogether.
    QLineEdit field(main);
    field.setGeometry(0, 0, 40, 20);
    field.show();
    QWidget other;
    other.resize(100, 100);
    const std::vector<std::pair<const char *, std::function<void()>>> takers = {
        { "widget of the window", [&] { field.setFocus(Qt::MouseFocusReason); } },
        { "another window",
            [&] {
                other.show();
                other.activateWindow();
            } },
    };
    for (const auto &[name, take_focus] : takers) {
        SCOPED_TRACE(name);
        main->activateWindow();
        ASSERT_TRUE(wait_until([main] { return QApplication::activeWindow() == main; }));
        // A popup closed a moment ago is not reopened by the same press: wait that out.
        QTest::qWait(350);
        ASSERT_EQ(open_under_settings("appmenu"), json({ { "ok", nullptr } }));
        host::WebView *popup = nullptr;
        ASSERT_TRUE(wait_until([&] { return (popup = only_popup()) != nullptr; }));
        json measured;
        ASSERT_TRUE(sized_to_card(popup, measured)) << measured.dump();
        ASSERT_TRUE(popup->focusProxy() && popup->focusProxy()->hasFocus());
        expect_closed_once("appmenu", take_focus);
    }
}

// The app menu's zoom row and groups act in place; its settings row runs the general pane and
// closes the menu.
TEST_F(PopupThroughBridge, AppMenuZoomGroupsAndSettingsRow)
{
    host::WebView *popup = open_drawn("appmenu");
    ASSERT_TRUE(popup);
    // A click that closes the popup takes its page and its view away: the element is found
    // first, and the click is then given without waiting for an answer that may never come.
    const auto click = [popup](const QString &selector, bool closes = false) {
        const QString element = QStringLiteral("document.querySelector('%1')").arg(selector);
        if (!closes)
            return page_value(popup,
                       QStringLiteral("(() => { const e = %1; if (!e) return false; e.click();"
                                      " return true; })()")
                           .arg(element))
                == json(true);
        if (page_value(popup, QStringLiteral("!!") + element) != json(true))
            return false;
        host::run_script(popup, element + QStringLiteral(".click()"), popup->bridge_world(),
            [](const core::Result<json> &) {});
        return true;
    };
    const QString zoom_shown
        = QStringLiteral("document.querySelector('[data-t=\"zoom\"]').textContent === '%1'");
    g_zoom_percent = 100;
    const std::pair<const char *, const char *> steps[] = {
        { "[data-t=\"zoom-in\"]", "110 %" },
        { "[data-t=\"zoom\"]", "100 %" },
        { "[data-t=\"zoom-out\"]", "90 %" },
    };
    for (const auto &[button, shown] : steps) {
        SCOPED_TRACE(button);
        ASSERT_TRUE(click(QString::fromUtf8(button)));
        EXPECT_TRUE(page_true(popup, zoom_shown.arg(QString::fromUtf8(shown))));
    }
    // The zoom buttons leave the menu open.
    EXPECT_EQ(only_popup(), popup);

    // One group open at a time; the arrow of the settings row opens its chips.
    const QString open_groups
        = QStringLiteral("[...document.querySelectorAll('.group-row.open')].map((r) => "
                         "r.querySelector('.item').dataset.t).join()");
    const auto group_part = [](const char *id, const char *part) {
        return QStringLiteral("[...document.querySelectorAll('.group-row')].find((r) => "
                              "r.querySelector('[data-t=\"%1\"]')).querySelector('%2').click()")
            .arg(QLatin1String(id), QLatin1String(part));
    };
    const struct
    {
        const char *id;
        const char *part;
        const char *open;
    } toggles[] = {
        { "app:tools", ".more", "app:tools" },
        { "app:settings", ".more", "app:settings" },
        { "app:tools", ".item", "app:tools" },
        { "app:tools", ".item", "" },
        { "app:toolbar", ".more", "app:toolbar" },
    };
    for (const auto &t : toggles) {
        SCOPED_TRACE(std::string(t.id) + " " + t.part);
        ASSERT_EQ(
            page_value(popup,
                QStringLiteral("(() => { %1; return true; })()").arg(group_part(t.id, t.part))),
            json(true));
        EXPECT_EQ(page_value(popup, open_groups), json(t.open));
    }
    EXPECT_EQ(only_popup(), popup);

    // The settings row outside its arrow runs the general pane, which reaches the UI.
    ASSERT_EQ(await_page(ui(), QStringLiteral("(() => { __commands = []; return true; })()")),
        json({ { "ok", true } }));
    expect_closed_once(
        "appmenu", [&] { ASSERT_TRUE(click(QStringLiteral("[data-t=\"app:settings\"]"), true)); });
    EXPECT_TRUE(page_true(ui(), QStringLiteral("__commands.join() === 'app:pane:general'")));
    // The settings dialog it opens is not part of this test.
    await_page(ui(), QStringLiteral("document.querySelector('#settings-dialog')?.close(); true"));
}

// The profile card lists its items by the sign-in state; a slow item holds the popup open,
// whatever takes the focus, until its command ends.
TEST_F(PopupThroughBridge, ProfileCardAndItsSlowItem)
{
    const QString items = QStringLiteral(
        "[...document.querySelectorAll('.list .item')].map((e) => e.dataset.t).join()");
    const QString avatar = QStringLiteral("document.querySelector('.avatar').textContent");

    g_signed_in = false;
    host::WebView *popup = open_drawn("profile");
    ASSERT_TRUE(popup);
    EXPECT_EQ(page_value(popup, items), json("profile:signin,profile:import,profile:forget"));
    EXPECT_EQ(page_value(popup, avatar), json(""));
    expect_closed_once("profile", [popup] { send_key(popup, Qt::Key_Escape); });

    g_signed_in = true;
    g_release_signout = false;
    const int signouts = g_signouts;
    popup = open_drawn("profile");
    ASSERT_TRUE(popup);
    EXPECT_EQ(page_value(popup, items),
        json("account,profile:sync-keys,profile:import,profile:signout,profile:forget"));
    EXPECT_EQ(page_value(popup, avatar), json("TU"));

    ASSERT_EQ(page_value(popup,
                  QStringLiteral("(() => { document.querySelector('[data-t=\"profile:signout\"]')"
                                 ".click(); return true; })()")),
        json(true));
    ASSERT_TRUE(wait_until([&] { return g_signouts == signouts + 1; }));
    EXPECT_TRUE(page_true(popup,
        QStringLiteral("(() => { const b = document.querySelector('[data-t=\"profile:signout\"]');"
                       " return b.classList.contains('busy') && !!b.querySelector('.spinner')"
                       " && [...document.querySelectorAll('.list button')].every((x) => "
                       "x.disabled); })()")));

    // Neither another window taking the focus nor Escape closes it while the command runs.
    // The popup holds the focus first, as after its opening in an active window.
    host::HostWindow *main = s_app->window(QStringLiteral("main"));
    main->activateWindow();
    ASSERT_TRUE(wait_until([main] { return QApplication::activeWindow() == main; }));
    popup->setFocus(Qt::PopupFocusReason);
    ASSERT_TRUE(
        wait_until([popup] { return popup->focusProxy() && popup->focusProxy()->hasFocus(); }));
    // Heard after the page's own handlers: by then the page has decided on each.
    ASSERT_EQ(
        page_value(popup,
            QStringLiteral("(() => { window.__blurred = window.__escaped = false;"
                           " addEventListener('blur', () => { __blurred = true; });"
                           " addEventListener('keydown', (e) => {"
                           " if (e.key === 'Escape') __escaped = true; }); return true; })()")),
        json(true));
    QWidget other;
    other.resize(100, 100);
    other.show();
    other.activateWindow();
    ASSERT_TRUE(wait_until([&] { return QApplication::activeWindow() == &other; }));
    send_key(popup, Qt::Key_Escape);
    ASSERT_TRUE(true_while_open(popup, QStringLiteral("__blurred && __escaped")))
        << page_value(popup, QStringLiteral("[__blurred, __escaped, document.hasFocus()]")).dump();
    // A call the page makes after both is answered, so no close it asked for is on its way.
    ASSERT_EQ(page_value(popup,
                  QStringLiteral("(() => { window.__answered = false; __VELOK__.invoke("
                                 "'profile_menu').then(() => { __answered = true; }); "
                                 "return true; })()")),
        json(true));
    EXPECT_TRUE(true_while_open(popup, QStringLiteral("__answered")));
    EXPECT_EQ(only_popup(), popup);
    EXPECT_TRUE(s_state->popup->open_label.get());

    // The command's end closes it.
    expect_closed_once("profile", [] { g_release_signout = true; });
    EXPECT_EQ(g_signouts, signouts + 1);
}
