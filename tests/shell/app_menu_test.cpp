/*
 * Builds the application menu on a real window and checks that keys, clicks and state changes take
 * effect. The fixture lays a web engine view over the window and waits until its page is loaded
 * and focused, so key presses start in the page and still have to reach the menu's callback, which
 * collects ids. State also flows the other way: kernel functions change the enabled and checked
 * flags of actions kept in the app state, and an installed localizer relabels the finished menu.
 * Effects that may arrive through the event loop are polled with a time limit.
 */
#include <QAction>
#include <QApplication>
#include <QMenuBar>
#include <QTest>
#include <QWebEngineView>

#include <gtest/gtest.h>
#include <memory>
#include <vector>

#include "host/window.h"
#include "kernel/app_state.h"
#include "kernel/menu_items.h"
#include "kernel/webview_setup.h"
#include "settings/i18n.h"
#include "shell/menu.h"
#include "support/temp_folder.h"

using namespace velok;
using velok::test::wait_until;

namespace {

// The steps of SetUp depend on each other: the window must be shown and active before a child can
// take the focus, and the page must be loaded before the view is focused.
class AppMenu : public ::testing::Test
{
protected:
    void SetUp() override
    {
        window = std::make_unique<host::HostWindow>(host::WindowOptions {
            QStringLiteral("main"), QStringLiteral("Velok App"), QSize(900, 600), {}, true });
        bar = shell::build_app_menu(
            state, window.get(), false, [this](const QString &id) { ids.push_back(id); });
        // A tab's page view, as the tab placement puts it over the window.
        view = new QWebEngineView(window.get());
        view->setGeometry(0, 80, 900, 520);
        window->show();
        QApplication::setActiveWindow(window.get());
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
        // The lambda shares ownership of the flag because the connection lives as long as the
        // view, longer than this function. A plain local would be gone if loadFinished fired
        // again.
        auto loaded = std::make_shared<bool>(false);
        QObject::connect(
            view, &QWebEngineView::loadFinished, view, [loaded](bool) { *loaded = true; });
        view->setHtml(QStringLiteral("<input id=q autofocus>"));
        ASSERT_TRUE(wait_until([&] { return *loaded; }, 20000));
        view->setFocus();
        // A web engine view may hand the focus to an inner widget or a focus proxy, so the view
        // itself, a descendant and the proxy all count as focused.
        ASSERT_TRUE(wait_until([&] {
            QWidget *f = QApplication::focusWidget();
            return f && (f == view || view->isAncestorOf(f) || f == view->focusProxy());
        }));
    }

    // Declared first and therefore destroyed last, after the window whose menu was built from it.
    // The view is a raw pointer because the window owns it as its parent.
    kernel::AppState state;
    std::unique_ptr<host::HostWindow> window;
    QMenuBar *bar = nullptr;
    QWebEngineView *view = nullptr;
    std::vector<QString> ids;
};

} // namespace

TEST_F(AppMenu, AcceleratorsReachTheHandlerWhileATabViewHasTheFocus)
{
    // The bar is hidden, so the accelerators have to work without a visible menu.
    EXPECT_FALSE(bar->isVisible());
    // Several keys may share an id: Ctrl with "=", "+" or the keypad "+" gives zoom-in. One key
    // may also give two ids: F5 alone is a plain reload, with Ctrl or Shift it bypasses the cache.
    const struct
    {
        Qt::Key key;
        Qt::KeyboardModifiers mods;
        const char *id;
    } cases[] = {
        { Qt::Key_T, Qt::ControlModifier, "new-tab" },
        { Qt::Key_N, Qt::ControlModifier | Qt::ShiftModifier, "new-private-window" },
        { Qt::Key_W, Qt::ControlModifier, "close-tab" },
        { Qt::Key_L, Qt::ControlModifier, "focus-address" },
        { Qt::Key_H, Qt::ControlModifier, "history" },
        { Qt::Key_Left, Qt::AltModifier, "back" },
        { Qt::Key_Tab, Qt::ControlModifier, "next-tab" },
        { Qt::Key_Equal, Qt::ControlModifier, "zoom-in" },
        // "+" as a key of its own (a German layout) and on the keypad
        { Qt::Key_Plus, Qt::ControlModifier, "zoom-in" },
        { Qt::Key_Plus, Qt::ControlModifier | Qt::KeypadModifier, "zoom-in" },
        { Qt::Key_Minus, Qt::ControlModifier | Qt::KeypadModifier, "zoom-out" },
        { Qt::Key_R, Qt::ControlModifier, "reload" },
        { Qt::Key_F5, Qt::NoModifier, "reload" },
        { Qt::Key_F5, Qt::ControlModifier, "reload-nocache" },
        { Qt::Key_F5, Qt::ShiftModifier, "reload-nocache" },
        { Qt::Key_Minus, Qt::ControlModifier, "zoom-out" },
        { Qt::Key_F11, Qt::NoModifier, "fullscreen" },
        { Qt::Key_F12, Qt::NoModifier, "devtools-page" },
        { Qt::Key_I, Qt::ControlModifier | Qt::ShiftModifier, "devtools-ui" },
        { Qt::Key_Delete, Qt::ControlModifier | Qt::ShiftModifier, "clear-data" },
    };
    for (const auto &c : cases) {
        ids.clear();
        // Looked up anew for each row, since handling the previous key may have moved the focus.
        QWidget *target = QApplication::focusWidget();
        ASSERT_TRUE(target);
        QTest::keyClick(target, c.key, c.mods);
        EXPECT_TRUE(wait_until([&] { return !ids.empty(); }, 2000)) << c.id;
        // Exactly one id: a key handled both on its way through the page and by the menu would
        // show up as two.
        ASSERT_EQ(ids.size(), 1u) << c.id;
        EXPECT_EQ(ids.front(), QLatin1String(c.id));
    }
}

TEST_F(AppMenu, ClickAndAcceleratorDeliverTheSameId)
{
    // Actions carry their menu id as object name, which is what makes them findable here.
    QAction *find = bar->findChild<QAction *>(QStringLiteral("find"));
    ASSERT_TRUE(find);
    find->trigger();
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_F, Qt::ControlModifier);
    // The key press may be delivered later than the direct trigger, so wait for both ids before
    // indexing the list.
    ASSERT_TRUE(wait_until([&] { return ids.size() == 2; }, 2000));
    EXPECT_EQ(ids[0], QStringLiteral("find"));
    EXPECT_EQ(ids[1], QStringLiteral("find"));
}

TEST_F(AppMenu, NoiseCheckAndSignedInItems)
{
    // A QPointer turns null when its action is deleted, so the assertion also shows that the
    // stored action is still alive.
    QPointer<QAction> noise = state.noise_menu_item.get();
    ASSERT_TRUE(noise);
    EXPECT_TRUE(noise->isCheckable());
    EXPECT_FALSE(noise->isChecked()); // built from the setting's value
    const auto items = state.signed_in_items.get();
    ASSERT_EQ(items.size(), 2);
    EXPECT_EQ(items[0]->objectName(), QStringLiteral("notifications"));
    EXPECT_EQ(items[1]->objectName(), QStringLiteral("sync-keys"));
    for (const auto &i : items)
        EXPECT_FALSE(i->isEnabled());

    kernel::set_signed_in_menu_enabled(state, true);
    kernel::set_noise_menu_checked(state, true);
    EXPECT_TRUE(wait_until([&] { return items[0]->isEnabled() && items[1]->isEnabled(); }));
    EXPECT_TRUE(wait_until([&] { return noise->isChecked(); }));
    kernel::set_signed_in_menu_enabled(state, false);
    EXPECT_TRUE(wait_until([&] { return !items[0]->isEnabled() && !items[1]->isEnabled(); }));
}

// The labels a user sees: submenus, items with ids, predefined items, in the interface
// language; a language change relabels the menu that is already built.
TEST(AppMenuLabels, FollowTheInterfaceLanguage)
{
    // The localizer reads this string on each call, so assigning a new code switches the language
    // without installing the localizer again.
    auto language = std::make_shared<std::string>("en");
    kernel::set_interface_localizer(
        [language](const QString &source) { return settings::translate(*language, source); });
    kernel::AppState state;
    host::HostWindow window(host::WindowOptions {
        QStringLiteral("main"), QStringLiteral("Velok App"), QSize(600, 400), {}, true });
    QMenuBar *bar = shell::build_app_menu(state, &window, false, [](const QString &) {});

    auto find_label = [bar](const QString &source) -> QString {
        // Searches depth first and matches the stored source text, because the visible text
        // changes with the language. A null string means not found, so an item with an empty label
        // would still end the search. The std::function lets the lambda call itself.
        std::function<QString(QWidget *)> walk = [&](QWidget *menu) -> QString {
            for (QAction *a : menu->actions()) {
                if (a->property(kernel::k_menu_source_property).toString() == source)
                    return a->text();
                if (a->menu())
                    if (QString t = walk(a->menu()); !t.isNull())
                        return t;
            }
            return QString();
        };
        return walk(bar);
    };
    const char *sources[] = { "Файл", "Правка", "ИИ", "Новая вкладка", "Выход", "Вставить",
        "Масштаб \u2212", "Шумоподавление микрофона (RNNoise)", "Синхронизировать ключи PGP" };
    // From the second language on, the menu no longer shows the source texts, so relabelling has
    // to start from the stored source and not from the current label.
    for (const char *lang : { "en", "de", "ja" }) {
        *language = lang;
        kernel::retranslate_app_menu(state);
        for (const char *source : sources) {
            const QString src = QString::fromUtf8(source);
            const QString want = settings::translate(lang, src);
            // Without this check a missing translation would go unnoticed: the expected label
            // would equal the source, and a menu that was never relabelled would pass.
            EXPECT_NE(want, src) << lang << " has no translation of " << source;
            EXPECT_TRUE(wait_until([&] { return find_label(src) == want; }, 2000))
                << lang << ": " << source << " reads " << find_label(src).toStdString();
        }
    }
    // The accelerators stay those of the model, whatever the labels say.
    QAction *find = bar->findChild<QAction *>(QStringLiteral("find"));
    ASSERT_TRUE(find);
    EXPECT_EQ(find->shortcut(), QKeySequence(QStringLiteral("Ctrl+F")));
    // The localizer is installed outside this test's objects, so it is removed before later tests
    // build menus.
    kernel::set_interface_localizer(nullptr);
}
