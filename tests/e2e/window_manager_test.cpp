#include <QStandardPaths>

#include <algorithm>
#include <gtest/gtest.h>
#include <utility>
#include <vector>

#include "e2e/app_process.h"
#include "e2e/managed_display.h"
#include "e2e/page_driver.h"
#include "e2e/x_input.h"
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
    const int port = x.start_app(app);
    ASSERT_NE(port, 0) << app.output().toStdString();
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

// The program on a managed display, its window found, with one active tab on a form page of a
// local server; drivers for the UI page and that tab's page.
class ProgramWithATab : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (const QString why = x.start(); !why.isEmpty())
            GTEST_SKIP() << why.toStdString();
        if (QStandardPaths::findExecutable(QStringLiteral("xdotool")).isEmpty())
            GTEST_SKIP() << "needs xdotool (./velok.sh deps installs it)";
        server.set_page(
            "/form", "<!doctype html><title>Form</title><p>A form</p><input id=field autofocus>");
        root.write("data/settings/settings.json", R"({"welcomeDone": true})");
        started = true;
        ASSERT_TRUE(x.start_shown(app, ui, port, window));
        form = QString::fromUtf8(server.url("/form"));
        ASSERT_TRUE(ui.eval(
            QStringLiteral("__VELOK__.invoke('tab_create', { url: '%1', active: true })").arg(form),
            30000))
            << ui.last_error();
        ASSERT_TRUE(page.connect(port, form)) << page.last_error();
        ASSERT_TRUE(page.wait_for(QStringLiteral("document.activeElement.id === 'field'")));
    }
    void TearDown() override
    {
        if (started) {
            EXPECT_EQ(app.stop(), 0);
        }
    }

    ManagedDisplay x;
    StaticHttpServer server;
    TempFolder root;
    AppProcess app { root };
    bool started = false;
    int port = 0;
    QString window;
    QString form;
    PageDriver ui;
    PageDriver page;
};

} // namespace

// Where the keyboard's keys go: into the find field after Ctrl+F and back into the page when the
// bar closes; into a new tab's page after Ctrl+T; and after a popup closes no control of the UI
// has the focus "by Tab" (where Space would press it).
TEST_F(ProgramWithATab, KeysGoToTheFieldTheProgramFocuses)
{
    const QString field = QStringLiteral("document.getElementById('field').value");
    const QString find = QStringLiteral("document.getElementById('find-input').value");

    // Which page saw which key, for the messages.
    const QString log_keys = QStringLiteral(
        "window.__keys = []; addEventListener('keydown', (e) => __keys.push(e.key + ' at ' + "
        "(document.activeElement ? document.activeElement.id || document.activeElement.tagName"
        " : '-')), true); true");
    ASSERT_TRUE(ui.eval(log_keys)) << ui.last_error();
    ASSERT_TRUE(page.eval(log_keys)) << page.last_error();
    auto seen = [&] {
        const QString state = QStringLiteral("[document.hasFocus(), window.__keys]");
        return "UI page " + ui.eval(state).value_or(json()).dump() + ", tab page "
            + page.eval(state).value_or(json()).dump();
    };

    // The page has the keyboard, as after the user's click into it.
    ASSERT_TRUE(ui.eval(QStringLiteral("__VELOK__.invoke('tab_focus')"))) << ui.last_error();
    ASSERT_TRUE(page.wait_for(QStringLiteral("document.hasFocus()"), 20000));
    // Right after start-up the keys may still go nowhere while the window manager and the
    // toolkit settle who is active, though the window has the X focus and the page reports its
    // own: a key that types nothing is pressed until the page hears one.
    EXPECT_TRUE(wait_until(
        [&] {
            return keys(x.display(), window, { QStringLiteral("key"), QStringLiteral("shift") })
                && page.eval(QStringLiteral("__keys.includes('Shift at field')")) == json(true);
        },
        15000))
        << "no key reaches the page: " << seen();
    ASSERT_TRUE(keys(x.display(), window, { QStringLiteral("type"), QStringLiteral("ab") }));
    ASSERT_TRUE(wait_until([&] { return page.eval(field) == json("ab"); }))
        << page.eval(field).value_or(json()).dump() << "; " << seen();

    ASSERT_TRUE(keys(x.display(), window, { QStringLiteral("key"), QStringLiteral("ctrl+f") }));
    ASSERT_TRUE(ui.wait_for(QStringLiteral("!document.getElementById('findbar').hidden")));
    ASSERT_TRUE(keys(x.display(), window, { QStringLiteral("type"), QStringLiteral("cd") }));
    EXPECT_TRUE(wait_until([&] { return ui.eval(find) == json("cd"); }))
        << "find field: " << ui.eval(find).value_or(json()).dump();
    EXPECT_EQ(page.eval(field), json("ab"));

    // Escape closes the bar; the keys are the page's again.
    ASSERT_TRUE(keys(x.display(), window, { QStringLiteral("key"), QStringLiteral("Escape") }));
    ASSERT_TRUE(ui.wait_for(QStringLiteral("document.getElementById('findbar').hidden")));
    // The keys go where the focus is once it has moved, as for a person who types on.
    EXPECT_TRUE(page.wait_for(QStringLiteral("document.hasFocus()")));
    ASSERT_TRUE(keys(x.display(), window, { QStringLiteral("type"), QStringLiteral("e") }));
    EXPECT_TRUE(wait_until([&] { return page.eval(field) == json("abe"); }))
        << page.eval(field).value_or(json()).dump();

    // A popup opens and closes by its Escape: the page keeps the keys, and nothing in the UI is
    // focused as by the Tab key. The UI's own handler of the close runs before this one.
    ASSERT_TRUE(ui.eval(QStringLiteral("window.__popupClosed = false; __VELOK__.event.listen("
                                       "'popup:closed', () => { __popupClosed = true; })"
                                       ".then(() => true)")))
        << ui.last_error();
    ASSERT_TRUE(ui.eval(QStringLiteral(
        "__VELOK__.invoke('popup_open', { kind: 'appmenu', x: 900, y: 40, width: 380, height: 460,"
        " up: false })")))
        << ui.last_error();
    PageDriver popup;
    ASSERT_TRUE(popup.connect(port, QStringLiteral("popup.html"))) << popup.last_error();
    ASSERT_TRUE(popup.wait_for(QStringLiteral("document.body.classList.contains('shown')")))
        << popup.last_error();
    ASSERT_TRUE(keys(x.display(), window, { QStringLiteral("key"), QStringLiteral("Escape") }));
    ASSERT_TRUE(ui.wait_for(QStringLiteral("window.__popupClosed === true"))) << ui.last_error();
    EXPECT_EQ(ui.eval(QStringLiteral("(document.querySelector(':focus-visible') || {}).className "
                                     "|| null")),
        json());
    EXPECT_TRUE(page.wait_for(QStringLiteral("document.hasFocus()")));
    ASSERT_TRUE(keys(x.display(), window, { QStringLiteral("type"), QStringLiteral("f") }));
    EXPECT_TRUE(wait_until([&] { return page.eval(field) == json("abef"); }))
        << page.eval(field).value_or(json()).dump();

    // Ctrl+T: the new tab's search field gets what is typed next.
    ASSERT_TRUE(keys(x.display(), window, { QStringLiteral("key"), QStringLiteral("ctrl+t") }));
    PageDriver newtab;
    ASSERT_TRUE(newtab.connect(port, QStringLiteral("newtab.html"))) << newtab.last_error();
    ASSERT_TRUE(newtab.wait_for(QStringLiteral("document.activeElement.id === 'nt-q'")));
    EXPECT_TRUE(newtab.wait_for(QStringLiteral("document.hasFocus()")));
    ASSERT_TRUE(keys(x.display(), window, { QStringLiteral("type"), QStringLiteral("xy") }));
    const QString query = QStringLiteral("document.getElementById('nt-q').value");
    EXPECT_TRUE(wait_until([&] { return newtab.eval(query) == json("xy"); }))
        << newtab.eval(query).value_or(json()).dump();
}

// The browser's keys and mouse buttons as a real keyboard and mouse give them, while the page
// has the keyboard: Ctrl with "+" and with the keypad's "+" zoom the page in, F5 and Ctrl+R
// reload it, and the mouse's back and forward buttons over the page go through its history.
TEST_F(ProgramWithATab, ZoomReloadAndHistoryFromTheKeyboardAndTheMouseButtons)
{
    ASSERT_TRUE(ui.eval(QStringLiteral("__VELOK__.invoke('tab_focus')"))) << ui.last_error();
    ASSERT_TRUE(page.wait_for(QStringLiteral("document.hasFocus()"), 20000));
    ASSERT_TRUE(page.eval(QStringLiteral("window.__heard = false; addEventListener('keydown', () "
                                         "=> { __heard = true; }, true); 1")));
    // As right after any start: a key that does nothing until the page hears one.
    ASSERT_TRUE(wait_until(
        [&] {
            return keys(x.display(), window, { QStringLiteral("key"), QStringLiteral("shift") })
                && page.eval(QStringLiteral("__heard")) == json(true);
        },
        15000))
        << "no key reaches the page";

    const QString ratio = QStringLiteral("window.devicePixelRatio");
    for (const char *zoom : { "ctrl+plus", "ctrl+KP_Add" }) {
        const double before = page.eval(ratio).value_or(json(0)).get<double>();
        ASSERT_TRUE(keys(x.display(), window, { QStringLiteral("key"), QLatin1String(zoom) }));
        EXPECT_TRUE(page.wait_for(QStringLiteral("%1 > %2").arg(ratio).arg(before)))
            << zoom << ": " << page.eval(ratio).value_or(json()).dump() << " after " << before;
    }

    for (const char *reload : { "F5", "ctrl+r" }) {
        ASSERT_TRUE(page.eval(QStringLiteral("window.__before = true")));
        ASSERT_TRUE(keys(x.display(), window, { QStringLiteral("key"), QLatin1String(reload) }));
        EXPECT_TRUE(page.wait_for(
            QStringLiteral("window.__before === undefined && document.readyState === 'complete'"
                           " && performance.getEntriesByType('navigation')[0].type === 'reload'")))
            << reload;
    }

    server.set_page("/next", "<!doctype html><title>Next</title><p>The next page</p>");
    const QString next = QString::fromUtf8(server.url("/next"));
    ASSERT_TRUE(ui.eval(
        QStringLiteral("__VELOK__.invoke('tab_navigate', { id: null, url: '%1' })").arg(next)))
        << ui.last_error();
    const QString at = QStringLiteral("location.pathname === '%1' && document.readyState === "
                                      "'complete'");
    ASSERT_TRUE(page.wait_for(at.arg(QLatin1String("/next")), 20000));
    const auto corner = ui.eval(QStringLiteral(
        "(() => { const r = document.querySelector('#viewport').getBoundingClientRect();"
        " return [r.x + 200, r.y + 150]; })()"));
    ASSERT_TRUE(corner && corner->is_array() && corner->size() == 2);
    const double px = (*corner)[0].get<double>();
    const double py = (*corner)[1].get<double>();
    const struct
    {
        int button;
        const char *path;
    } steps[] = { { 8, "/form" }, { 9, "/next" } };
    for (const auto &step : steps) {
        page.input_taken();
        ASSERT_TRUE(click(x.display(), window, px, py, step.button));
        EXPECT_TRUE(page.wait_for(at.arg(QLatin1String(step.path)), 20000))
            << "button " << step.button << ": "
            << page.eval(QStringLiteral("location.pathname")).value_or(json()).dump();
    }
}

// The app menu answers the first real click on an item, also right after the library (which
// covers the tab's view) has closed; and its entrance is short and shows no scroll bars.
TEST_F(ProgramWithATab, AppMenuTakesTheFirstClickAfterTheLibraryCloses)
{
    // Where the menu's card lies in the window: where the UI page places it under its button.
    std::optional<json> place = ui.eval(QStringLiteral(
        "import('./js/shell/popup-place.js').then((m) => { const r = document.querySelector("
        "'#app-settings').getBoundingClientRect(); const p = m.placePopup('appmenu', r, 'top',"
        " innerWidth, innerHeight); return [p.x, p.y]; })"));
    ASSERT_TRUE(place && place->is_array()) << ui.last_error();
    const double card_x = (*place)[0].get<double>(), card_y = (*place)[1].get<double>();
    const QString library_open
        = QStringLiteral("document.getElementById('library-dialog').open && document.querySelector("
                         "'#library-dialog [data-lib-tab=\"%1\"]').classList.contains('sel')");

    // First from a fresh start, then right after the library closed: the menu's item opens the
    // library on its tab.
    const struct
    {
        const char *item;
        const char *tab;
    } rounds[] = { { "app:history", "history" }, { "app:downloads", "downloads" } };
    for (const auto &r : rounds) {
        SCOPED_TRACE(r.item);
        std::optional<std::pair<double, double>> button
            = centre(ui, QStringLiteral("#app-settings"));
        ASSERT_TRUE(button);
        ASSERT_TRUE(click(x.display(), window, button->first, button->second));
        PageDriver popup;
        ASSERT_TRUE(popup.connect(port, QStringLiteral("popup.html"))) << popup.last_error();
        // The debugger names the page by the address it is loading, while the view may still
        // hold its first empty document: what is set up there would go with it.
        ASSERT_TRUE(popup.wait_for(QStringLiteral("location.pathname.endsWith('/popup.html')")))
            << popup.last_error();
        // From the page's first moments until a while after the list may scroll: whether a
        // scroll bar shows in any frame. The next look comes with the next frame, or after
        // 50 ms when the engine draws no frame for the popup meanwhile (it has held them back
        // under load), so the looks go on until the list has settled either way.
        ASSERT_TRUE(popup.eval(QStringLiteral(
            "window.__bars = []; const next = (f) => { let done = false; const once = () => {"
            " if (!done) { done = true; f(); } }; requestAnimationFrame(once); setTimeout(once,"
            " 50); }; (function look(after) { for (const l of document."
            "querySelectorAll('.list')) if (l.offsetWidth - l.clientWidth > 0 || l.offsetHeight"
            " - l.clientHeight > 0) window.__bars.push(l.offsetWidth + 'x' + l.offsetHeight +"
            " ' client ' + l.clientWidth + 'x' + l.clientHeight); const settled = !!document."
            "body && document.body.classList.contains('settled'); if (after < 20) "
            "next(() => look("
            "settled ? after + 1 : 0)); else window.__looked = true; })(0); true")))
            << popup.last_error();
        ASSERT_TRUE(popup.wait_for(QStringLiteral("window.__looked === true")))
            << popup.last_error() << " "
            << popup
                   .eval(QStringLiteral(
                       "[document.body.className, document.visibilityState, document.hasFocus(),"
                       " document.getAnimations().map((a) => a.animationName + ':' + "
                       "a.playState)]"))
                   .value_or(json())
                   .dump();
        EXPECT_EQ(popup.eval(QStringLiteral("window.__bars.slice(0, 3)")), json::array());
        // Every row is inside the popup, none cut off at its bottom.
        EXPECT_EQ(popup.eval(QStringLiteral(
                      "Math.ceil(document.getElementById('card').getBoundingClientRect().bottom)"
                      " <= innerHeight || [document.getElementById('card').offsetHeight, "
                      "innerHeight]")),
            json(true));
        std::optional<json> longest = popup.eval(QStringLiteral(
            "Math.max(0, ...document.getAnimations().map((a) => a.effect.getComputedTiming()"
            ".endTime))"));
        ASSERT_TRUE(longest && longest->is_number()) << popup.last_error();
        EXPECT_GT(longest->get<double>(), 0);
        EXPECT_LE(longest->get<double>(), 1000);

        std::optional<std::pair<double, double>> item
            = centre(popup, QStringLiteral("[data-t=\"%1\"]").arg(QLatin1String(r.item)));
        ASSERT_TRUE(item) << popup.last_error();
        ASSERT_TRUE(click(x.display(), window, card_x + item->first, card_y + item->second));
        ASSERT_TRUE(ui.wait_for(library_open.arg(QLatin1String(r.tab)), 5000))
            << "the click on " << r.item << " was lost";

        // The library closes by its own close button.
        std::optional<std::pair<double, double>> close
            = centre(ui, QStringLiteral("#library-dialog .lib-head button[value=cancel]"));
        ASSERT_TRUE(close);
        ASSERT_TRUE(click(x.display(), window, close->first, close->second));
        ASSERT_TRUE(ui.wait_for(QStringLiteral("!document.getElementById('library-dialog').open")));
    }
}

namespace {

// The program's top-level windows that the window manager shows, from the bottom of its stack
// to the top, each with its width.
std::vector<std::pair<QString, int>> stacked_windows(const QString &display, qint64 pid)
{
    const QStringList ours = xdo(display,
        { QStringLiteral("search"), QStringLiteral("--onlyvisible"), QStringLiteral("--pid"),
            QString::number(pid), QStringLiteral("--name"), QStringLiteral("^Velok App") })
                                 .value_or(QString())
                                 .split(u'\n', Qt::SkipEmptyParts);
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("DISPLAY"), display);
    p.setProcessEnvironment(env);
    p.start(QStringLiteral("xprop"),
        { QStringLiteral("-root"), QStringLiteral("_NET_CLIENT_LIST_STACKING") });
    if (!p.waitForFinished(10000))
        return {};
    const QString said = QString::fromUtf8(p.readAllStandardOutput());
    std::vector<std::pair<QString, int>> out;
    for (const QString &hex : said.mid(said.indexOf(u'#') + 1).split(u',', Qt::SkipEmptyParts)) {
        bool ok = false;
        const QString id = QString::number(hex.trimmed().toULongLong(&ok, 16));
        if (!ok || !ours.contains(id))
            continue;
        const QString shape
            = xdo(display, { QStringLiteral("getwindowgeometry"), QStringLiteral("--shell"), id })
                  .value_or(QString());
        const qsizetype at = shape.indexOf(QStringLiteral("WIDTH="));
        out.emplace_back(id, at < 0 ? 0 : shape.mid(at + 6).section(u'\n', 0, 0).toInt());
    }
    return out;
}

} // namespace

// What did not open at start-up is told in a box that the main window cannot cover, however
// often it is raised.
TEST(WindowManager, TheStartUpNoticeStaysAboveTheMainWindow)
{
    ManagedDisplay x;
    if (const QString why = x.start(); !why.isEmpty())
        GTEST_SKIP() << why.toStdString();
    if (QStandardPaths::findExecutable(QStringLiteral("xprop")).isEmpty())
        GTEST_SKIP() << "needs xprop (x11-utils)";

    TempFolder root;
    root.write("data/secure/passwords.json", R"({"entries": [)");
    AppProcess app(root);
    ASSERT_NE(x.start_app(app), 0) << app.output().toStdString();
    ASSERT_TRUE(app.wait_for_output(QStringLiteral("message box shown: Saved passwords: the file "
                                                   "could not be opened; a copy of it was kept")))
        << app.output().toStdString();
    std::vector<std::pair<QString, int>> stack;
    ASSERT_TRUE(wait_until(
        [&] { return (stack = stacked_windows(x.display(), app.pid())).size() == 2; }, 20000))
        << "the main window and the box";
    const auto main_window
        = std::find_if(stack.begin(), stack.end(), [](const auto &w) { return w.second == 1400; });
    ASSERT_NE(main_window, stack.end());
    const QString main_id = main_window->first;
    // The user goes to the main window: it comes to the front, the box with it.
    ASSERT_TRUE(x_input(
        x.display(), { QStringLiteral("windowactivate"), QStringLiteral("--sync"), main_id }));
    EXPECT_TRUE(wait_until(
        [&] {
            stack = stacked_windows(x.display(), app.pid());
            return stack.size() == 2 && stack.back().first != main_id;
        },
        10000))
        << "the main window covers the notice";
    EXPECT_EQ(app.stop(), 0);
}
