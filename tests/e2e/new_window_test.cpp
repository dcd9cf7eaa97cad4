#include <algorithm>
#include <gtest/gtest.h>
#include <set>

#include "e2e/app_process.h"
#include "e2e/page_driver.h"
#include "support/temp_folder.h"

using namespace velok;
using namespace velok::test;

namespace {

const QString k_ui_page = QStringLiteral("velok://app/index.html");

// The addresses of a window's tabs and its active one, as its own UI lists them.
json tab_urls(PageDriver &ui)
{
    std::optional<json> v = ui.eval(
        QStringLiteral("__VELOK__.invoke('tab_list').then((l) => ({ urls: l.tabs.map((t) => t.url),"
                       " ids: l.tabs.map((t) => t.id), active: l.activeId }))"));
    return v.value_or(json());
}

bool has_tab(PageDriver &ui, const char *url_part)
{
    const json tabs = tab_urls(ui);
    if (!tabs.is_object())
        return false;
    for (const json &url : tabs["urls"])
        if (url.get<std::string>().find(url_part) != std::string::npos)
            return true;
    return false;
}

// Whether the engine lists a page whose address contains `url_part`.
bool listed(int port, const char *url_part)
{
    PageDriver probe;
    return probe.connect(port, QString::fromUtf8(url_part), 300);
}

// The start sequence of a UI page ran to its end: its first tab is listed.
bool started(PageDriver &ui)
{
    return wait_until(
        [&] {
            const json tabs = tab_urls(ui);
            return tabs.is_object() && tabs["urls"].size() == 1 && tabs["active"].is_number();
        },
        20000);
}

// The program started with its first window's UI page driven by `first`, its start sequence
// run to its end.
void start_program(AppProcess &app, int &port, PageDriver &first)
{
    app.debug_on();
    app.start();
    port = app.debug_port();
    ASSERT_NE(port, 0) << app.output().toStdString();
    ASSERT_TRUE(app.wait_for_output(QStringLiteral("ui loaded"))) << app.output().toStdString();
    ASSERT_TRUE(first.connect(port, k_ui_page)) << first.last_error();
    ASSERT_TRUE(started(first)) << tab_urls(first).dump();
}

} // namespace

// A second launch on the same data folder and the menu's "new-window" each open a window of
// the running process: its own UI page, its own tabs. Closing such a window takes its tabs and
// leaves the others working.
TEST(NewWindow, SecondLaunchAndMenuOpenWindowsWithTheirOwnTabs)
{
    TempFolder root;
    AppProcess app(root);
    int port = 0;
    PageDriver first;
    start_program(app, port, first);
    const json first_before = tab_urls(first);

    // A later launch hands its window over and ends; the window opens in this process.
    AppProcess launch(root);
    launch.start();
    EXPECT_EQ(launch.wait_exit(20000), 0) << launch.output().toStdString();
    ASSERT_TRUE(app.wait_for_output(QStringLiteral("window opened window-2")))
        << app.output().toStdString();
    ASSERT_TRUE(app.wait_for_output(QStringLiteral("ui-2 loaded velok://app/index.html true")))
        << app.output().toStdString();
    PageDriver second;
    ASSERT_TRUE(second.connect(port, k_ui_page, 30000, { &first })) << second.last_error();
    ASSERT_TRUE(started(second)) << tab_urls(second).dump();

    // A tab made from the second window's UI is that window's only.
    ASSERT_TRUE(second.eval(QStringLiteral(
        "__VELOK__.invoke('tab_create', { url: 'about:blank#second', active: true })")))
        << second.last_error();
    ASSERT_TRUE(wait_until([&] { return has_tab(second, "#second"); }, 10000))
        << tab_urls(second).dump();
    const json second_tabs = tab_urls(second);
    EXPECT_EQ(second_tabs["urls"].size(), 2u) << second_tabs.dump();
    EXPECT_EQ(second_tabs["active"], second_tabs["ids"][1]) << second_tabs.dump();
    EXPECT_EQ(tab_urls(first), first_before);
    // The state snapshot each UI starts from holds its own window's tabs.
    const QString snapshot = QStringLiteral(
        "__VELOK__.invoke('get_state').then((s) => [s.tabs.map((t) => t.id), s.activeId])");
    EXPECT_EQ(second.eval(snapshot), json::array({ second_tabs["ids"], second_tabs["active"] }));
    EXPECT_EQ(first.eval(snapshot), json::array({ first_before["ids"], first_before["active"] }));
    // The numbers of the two windows' tabs never meet, and one window cannot close the other's.
    for (const json &id : second_tabs["ids"])
        for (const json &other : first_before["ids"])
            EXPECT_NE(id, other);
    // The second window's tab list also reaches its own UI as an event, not the first one's.
    EXPECT_TRUE(second.wait_for(
        QStringLiteral("document.querySelectorAll('#tabs .tab:not(.leaving)').length === 2")))
        << second.last_error();
    EXPECT_TRUE(first.wait_for(
        QStringLiteral("document.querySelectorAll('#tabs .tab:not(.leaving)').length === 1")))
        << first.last_error();

    // The menu's action, from the first window, opens a third.
    ASSERT_TRUE(
        first.eval(QStringLiteral("__VELOK__.invoke('popup_action', { id: 'new-window' })")))
        << first.last_error();
    ASSERT_TRUE(app.wait_for_output(QStringLiteral("window opened window-3")))
        << app.output().toStdString();
    PageDriver third;
    ASSERT_TRUE(third.connect(port, k_ui_page, 30000, { &first, &second })) << third.last_error();
    ASSERT_TRUE(started(third)) << tab_urls(third).dump();
    EXPECT_EQ(tab_urls(first), first_before);

    // The second window closes: its tabs go with it; the first still works.
    ASSERT_TRUE(listed(port, "about:blank#second"));
    second.eval(QStringLiteral("__VELOK__.window.close()"), 3000);
    ASSERT_TRUE(app.wait_for_output(QStringLiteral("window closed window-2")))
        << app.output().toStdString();
    // Its tab's page is gone from the engine too.
    EXPECT_TRUE(wait_until([&] { return !listed(port, "about:blank#second"); }, 10000));
    EXPECT_EQ(tab_urls(first), first_before);
    ASSERT_TRUE(first.eval(QStringLiteral(
        "__VELOK__.invoke('tab_create', { url: 'about:blank#first', active: true })")))
        << first.last_error();
    ASSERT_TRUE(wait_until([&] { return has_tab(first, "#first"); }, 10000))
        << tab_urls(first).dump();
    EXPECT_FALSE(has_tab(third, "#first"));
    EXPECT_EQ(app.stop(), 0);
}

// Settings saved in one window's dialog reach the other window at once: its agent works with the
// key and the model saved there.
TEST(NewWindow, SettingsSavedInOneWindowReachTheOther)
{
    TempFolder root;
    root.write("data/settings/settings.json", R"({"welcomeDone": true})");
    AppProcess app(root);
    int port = 0;
    PageDriver first;
    start_program(app, port, first);
    ASSERT_TRUE(
        first.eval(QStringLiteral("__VELOK__.invoke('popup_action', { id: 'new-window' })")))
        << first.last_error();
    ASSERT_TRUE(app.wait_for_output(QStringLiteral("window opened window-2")))
        << app.output().toStdString();
    PageDriver second;
    ASSERT_TRUE(second.connect(port, k_ui_page, 30000, { &first })) << second.last_error();
    ASSERT_TRUE(started(second)) << tab_urls(second).dump();
    const QString settings_of = QStringLiteral(
        "import('./app.js').then(({ ui }) => [ui.state.settings.llmModel, "
        "ui.state.settings.hasApiKey, document.querySelector('#sb-model').textContent])");
    const json before = first.eval(settings_of).value_or(json());
    ASSERT_EQ(before[1], false) << before.dump();

    // The second window's dialog, filled in from the keyboard and saved with its button.
    ASSERT_TRUE(
        second.eval(QStringLiteral("__VELOK__.event.emit('ui:command', 'app:pane:agent')")));
    ASSERT_TRUE(second.wait_for(
        QStringLiteral("document.querySelector('#settings-dialog').open && !document.querySelector("
                       "'#settings-dialog .st-pane[data-section=agent]').hidden")))
        << second.last_error();
    for (const auto &[field, text] : { std::pair { "llmModel", "model-of-window-two" },
             std::pair { "llmApiKey", "sk-typed-in-window-two" } }) {
        ASSERT_TRUE(second.click_on(QStringLiteral("#settings-dialog [name=%1]").arg(field)))
            << second.last_error();
        ASSERT_TRUE(second.select_all());
        ASSERT_TRUE(second.type_text(QString::fromLatin1(text)));
    }
    ASSERT_TRUE(second.click_on(QStringLiteral("#settings-dialog .st-foot .primary")))
        << second.last_error();
    ASSERT_TRUE(
        second.wait_for(QStringLiteral("!document.querySelector('#settings-dialog').open")));

    const json expected = json::array({ "model-of-window-two", true, "model-of-window-two" });
    EXPECT_TRUE(wait_until([&] { return first.eval(settings_of) == expected; }, 10000))
        << first.eval(settings_of).value_or(json()).dump();
    EXPECT_EQ(second.eval(settings_of), expected);
    EXPECT_EQ(app.stop(), 0);
}

// A new window shows its interface in the interface language from its first frame on: no frame
// of its page shows the Russian source texts, not even before the dictionary has come. Each
// page the new window opens is held before its first script until a recorder is in place that
// notes, at every animation frame (just before the frame is drawn), the text the frame shows.
TEST(NewWindow, ItsFirstFramesAreInTheInterfaceLanguage)
{
    TempFolder root;
    root.write("data/settings/settings.json", R"({"welcomeDone": true, "language": "de"})");
    AppProcess app { root };
    int port = 0;
    PageDriver first;
    start_program(app, port, first);
    if (HasFatalFailure())
        return;
    PageDriver engine;
    ASSERT_TRUE(engine.connect_browser(port)) << engine.last_error();
    ASSERT_TRUE(engine.call("Target.setAutoAttach",
        { { "autoAttach", true }, { "waitForDebuggerOnStart", true }, { "flatten", true } }))
        << engine.last_error();
    const std::string recorder = R"JS(if (location.pathname.endsWith('/index.html')) {
  window.__frames = [];
  const look = () => {
    const body = document.body;
    if (body && getComputedStyle(body).visibility !== 'hidden')
      __frames.push(body.innerText);
    if (__frames.length < 300) requestAnimationFrame(look);
  };
  requestAnimationFrame(look);
})JS";
    ASSERT_TRUE(
        first.eval(QStringLiteral("__VELOK__.invoke('popup_action', { id: 'new-window' })")))
        << first.last_error();
    // The pages of the new window (its interface, its first tab) start once recorded.
    std::set<std::string> released;
    PageDriver second;
    ASSERT_TRUE(wait_until(
        [&] {
            for (const json &e : engine.events("Target.attachedToTarget")) {
                const std::string session = e["params"].value("sessionId", std::string());
                if (!e["params"].value("waitingForDebugger", false)
                    || !released.insert(session).second)
                    continue;
                // The page domain on, or the engine keeps the script from the page's document;
                // both are answered once the page runs.
                engine.send("Page.enable", json::object(), session);
                engine.send(
                    "Page.addScriptToEvaluateOnNewDocument", { { "source", recorder } }, session);
                EXPECT_TRUE(
                    engine.call("Runtime.runIfWaitingForDebugger", json::object(), 10000, session))
                    << engine.last_error();
            }
            return !released.empty() && second.connect(port, k_ui_page, 200, { &first });
        },
        30000))
        << "no new window: " << app.output().toStdString();
    ASSERT_TRUE(started(second)) << tab_urls(second).dump();
    // Every frame since the page began, up to its tab strip drawn with the first tab.
    ASSERT_TRUE(second.wait_for(
        QStringLiteral("Array.isArray(window.__frames) && __frames.some((t) => t.includes("
                       "'Neuer Tab') || t.includes('Willkommen'))"),
        20000))
        << second.eval(QStringLiteral("window.__frames")).value_or(json()).dump();
    const json frames = second.eval(QStringLiteral("__frames")).value_or(json());
    ASSERT_TRUE(frames.is_array() && !frames.empty());
    for (std::size_t i = 0; i < frames.size(); ++i) {
        const QString text = QString::fromStdString(frames[i].get<std::string>());
        const bool cyrillic = std::any_of(text.begin(), text.end(),
            [](QChar c) { return c.unicode() >= 0x0400 && c.unicode() <= 0x04FF; });
        EXPECT_FALSE(cyrillic) << "frame " << i << " of " << frames.size() << ": "
                               << text.left(300).toStdString();
    }
    EXPECT_EQ(app.stop(), 0);
}
