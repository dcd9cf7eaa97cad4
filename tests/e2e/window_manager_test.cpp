#include <gtest/gtest.h>

#include "e2e/app_process.h"
#include "e2e/managed_display.h"
#include "e2e/page_driver.h"
#include "fakes/static_http_server.h"

using namespace velok;
using namespace velok::test;

// The caption's maximise button toggles the frameless window, and the page's idea of it (the
// body mark and the button's title) follows the window manager's answer.
TEST(WindowManager, CaptionMaximiseToggleAndIsMaximised)
{
    ManagedDisplay x;
    if (const QString why = x.start(); !why.isEmpty())
        GTEST_SKIP() << why.toStdString();

    TempFolder root;
    AppProcess app(root);
    const int port = free_local_port();
    ASSERT_NE(port, 0);
    x.start_app(app, port);
    ASSERT_TRUE(app.wait_for_output(QStringLiteral("main window shown"), 30000))
        << app.output().toStdString();
    PageDriver page;
    ASSERT_TRUE(page.connect(port, QStringLiteral("velok://app/index.html"))) << page.last_error();
    ASSERT_TRUE(page.wait_for(QStringLiteral("document.body.classList.contains('frameless') && "
                                             "!document.querySelector('#winctl').hidden")))
        << page.last_error();

    const QString state
        = QStringLiteral("__VELOK__.window.isMaximized().then((m) => [m, "
                         "document.body.classList.contains('maximized'),"
                         " document.querySelector('#win-max').title, innerWidth, innerHeight])");
    const json restored = json::array({ false, false, "Maximise", 1400, 900 });
    const json maximised = json::array({ true, true, "Restore", 1600, 1000 });
    auto reaches = [&](const json &want) {
        return wait_until(
            [&] {
                std::optional<json> v = page.eval(state, 3000);
                return v && *v == want;
            },
            20000);
    };
    ASSERT_TRUE(reaches(restored)) << page.eval(state).value_or(json()).dump();

    const struct
    {
        const char *how;
        const char *script;
    } presses[] = {
        { "caption button", "document.querySelector('#win-max').click()" },
        // A double click on the tab strip's empty space, as the drag region reports it.
        { "double click on the strip",
            "document.querySelector('#tabstrip').dispatchEvent(new MouseEvent('mousedown',"
            " { button: 0, detail: 2, bubbles: true }))" },
    };
    for (const auto &p : presses) {
        ASSERT_TRUE(page.eval(QString::fromUtf8(p.script))) << page.last_error();
        EXPECT_TRUE(reaches(maximised))
            << p.how << ": " << page.eval(state).value_or(json()).dump();
        ASSERT_TRUE(page.eval(QString::fromUtf8(p.script))) << page.last_error();
        EXPECT_TRUE(reaches(restored)) << p.how << ": " << page.eval(state).value_or(json()).dump();
    }
    EXPECT_EQ(app.stop(), 0);
}

namespace {

// Real key presses and clicks from the X server's test extension, into the focused window.
bool x_input(const QString &display, const QStringList &args)
{
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("DISPLAY"), display);
    p.setProcessEnvironment(env);
    p.start(QStringLiteral("xdotool"), args);
    if (!p.waitForFinished(10000) || p.exitCode() != 0)
        return false;
    // The program gets the events through its own event loop, a moment later.
    wait_until([] { return false; }, 300);
    return true;
}

} // namespace

// Where the keyboard's keys go: into the find field after Ctrl+F and back into the page when the
// bar closes; into a new tab's page after Ctrl+T; and after a popup closes no control of the UI
// has the focus "by Tab" (where Space would press it).
// Disabled: the keys xdotool types reach the window only when the window manager has given it the
// X input focus, and that comes at no time the test can wait for (the page already reports the
// focus while the keys still go nowhere), so the case fails at random steps. Run it by hand with
// --gtest_also_run_disabled_tests.
TEST(WindowManager, DISABLED_KeysGoToTheFieldTheProgramFocuses)
{
    ManagedDisplay x;
    if (const QString why = x.start(); !why.isEmpty())
        GTEST_SKIP() << why.toStdString();
    if (QStandardPaths::findExecutable(QStringLiteral("xdotool")).isEmpty())
        GTEST_SKIP() << "needs xdotool (./velok.sh deps installs it)";
    StaticHttpServer server;
    server.set_page("/form", "<!doctype html><title>Form</title><input id=field autofocus>");

    TempFolder root;
    root.write("data/settings/settings.json", R"({"welcomeDone": true})");
    AppProcess app(root);
    const int port = free_local_port();
    ASSERT_NE(port, 0);
    x.start_app(app, port);
    ASSERT_TRUE(app.wait_for_output(QStringLiteral("main window shown"), 30000))
        << app.output().toStdString();
    PageDriver ui;
    ASSERT_TRUE(ui.connect(port, QStringLiteral("velok://app/index.html"))) << ui.last_error();
    const QString form = QString::fromUtf8(server.url("/form"));
    ASSERT_TRUE(ui.eval(
        QStringLiteral("__VELOK__.invoke('tab_create', { url: '%1', active: true })").arg(form)))
        << ui.last_error();
    PageDriver page;
    ASSERT_TRUE(page.connect(port, form)) << page.last_error();
    ASSERT_TRUE(page.wait_for(QStringLiteral("document.activeElement.id === 'field'")));
    const QString field = QStringLiteral("document.getElementById('field').value");
    const QString find = QStringLiteral("document.getElementById('find-input').value");

    // The page has the keyboard, as after the user's click into it.
    ASSERT_TRUE(ui.eval(QStringLiteral("__VELOK__.invoke('tab_focus')"))) << ui.last_error();
    ASSERT_TRUE(page.wait_for(QStringLiteral("document.hasFocus()"), 20000));
    ASSERT_TRUE(x_input(x.display(), { QStringLiteral("type"), QStringLiteral("ab") }));
    ASSERT_TRUE(wait_until([&] { return page.eval(field) == json("ab"); }))
        << page.eval(field).value_or(json()).dump();

    ASSERT_TRUE(x_input(x.display(), { QStringLiteral("key"), QStringLiteral("ctrl+f") }));
    ASSERT_TRUE(ui.wait_for(QStringLiteral("!document.getElementById('findbar').hidden")));
    ASSERT_TRUE(x_input(x.display(), { QStringLiteral("type"), QStringLiteral("cd") }));
    EXPECT_TRUE(wait_until([&] { return ui.eval(find) == json("cd"); }))
        << "find field: " << ui.eval(find).value_or(json()).dump();
    EXPECT_EQ(page.eval(field), json("ab"));

    // Escape closes the bar; the keys are the page's again.
    ASSERT_TRUE(x_input(x.display(), { QStringLiteral("key"), QStringLiteral("Escape") }));
    ASSERT_TRUE(ui.wait_for(QStringLiteral("document.getElementById('findbar').hidden")));
    // The keys go where the focus is once it has moved, as for a person who types on.
    EXPECT_TRUE(page.wait_for(QStringLiteral("document.hasFocus()")));
    ASSERT_TRUE(x_input(x.display(), { QStringLiteral("type"), QStringLiteral("e") }));
    EXPECT_TRUE(wait_until([&] { return page.eval(field) == json("abe"); }))
        << page.eval(field).value_or(json()).dump();

    // A popup opens and closes by its Escape: the page keeps the keys, and nothing in the UI is
    // focused as by the Tab key.
    ASSERT_TRUE(ui.eval(QStringLiteral(
        "__VELOK__.invoke('popup_open', { kind: 'appmenu', x: 900, y: 40, width: 380, height: 460,"
        " up: false })")))
        << ui.last_error();
    PageDriver popup;
    ASSERT_TRUE(popup.connect(port, QStringLiteral("popup.html"))) << popup.last_error();
    ASSERT_TRUE(popup.wait_for(QStringLiteral("document.body.classList.contains('shown')")))
        << popup.last_error();
    ASSERT_TRUE(x_input(x.display(), { QStringLiteral("key"), QStringLiteral("Escape") }));
    wait_until([] { return false; }, 1000);
    EXPECT_EQ(ui.eval(QStringLiteral("(document.querySelector(':focus-visible') || {}).className "
                                     "|| null")),
        json());
    EXPECT_TRUE(page.wait_for(QStringLiteral("document.hasFocus()")));
    ASSERT_TRUE(x_input(x.display(), { QStringLiteral("type"), QStringLiteral("f") }));
    EXPECT_TRUE(wait_until([&] { return page.eval(field) == json("abef"); }))
        << page.eval(field).value_or(json()).dump();

    // Ctrl+T: the new tab's search field gets what is typed next.
    ASSERT_TRUE(x_input(x.display(), { QStringLiteral("key"), QStringLiteral("ctrl+t") }));
    PageDriver newtab;
    ASSERT_TRUE(newtab.connect(port, QStringLiteral("newtab.html"))) << newtab.last_error();
    ASSERT_TRUE(newtab.wait_for(QStringLiteral("document.activeElement.id === 'nt-q'")));
    EXPECT_TRUE(newtab.wait_for(QStringLiteral("document.hasFocus()")));
    ASSERT_TRUE(x_input(x.display(), { QStringLiteral("type"), QStringLiteral("xy") }));
    const QString query = QStringLiteral("document.getElementById('nt-q').value");
    EXPECT_TRUE(wait_until([&] { return newtab.eval(query) == json("xy"); }))
        << newtab.eval(query).value_or(json()).dump();
    EXPECT_EQ(app.stop(), 0);
}
