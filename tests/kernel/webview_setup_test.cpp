/*
 * Runs real web views inside an AppHost to check what the view set-up gives them: context menus,
 * script evaluation, cookie removal and mouse shortcuts. The fixture creates the host, applies the
 * set-up and opens one window; add() then loads a page into a new child view and returns once the
 * page takes input. Scripts go through run(), which waits for a result slot to be filled or
 * closed. The engine answers asynchronously, so the tests poll with wait_until before they look at
 * its effects. Menu, command and translation hooks are set through free functions and are reset at
 * the end of the tests that set them.
 */
#include <QAction>
#include <QApplication>
#include <QCoreApplication>
#include <QMenu>
#include <QMouseEvent>
#include <QNetworkCookie>
#include <QPointer>
#include <QRegularExpression>
#include <QTest>
#include <QWebEngineCookieStore>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWheelEvent>

#include <gtest/gtest.h>
#include <memory>
#include <set>

#include "context/assets.h"
#include "host/app_host.h"
#include "host/devtools.h"
#include "host/scheme.h"
#include "host/script.h"
#include "kernel/browser_input.h"
#include "kernel/events.h"
#include "kernel/script_result.h"
#include "kernel/webview_setup.h"
#include "support/page_frames.h"
#include "support/temp_folder.h"

using namespace velok;
using namespace velok::kernel;
using velok::test::wait_until;

namespace {

// Holds one host and one window per test. Views are created on demand by add(), because the label
// passed there decides which behaviour a view gets: the tests use "ui", "popup-N" and "tab-N".
class WebViewSetup : public ::testing::Test
{
protected:
    void SetUp() override
    {
        app = std::make_unique<host::AppHost>(context::AssetTable::embedded());
        // The set-up goes onto the host before the first add(), since the tests expect views to
        // come out of add_child_webview already configured.
        configure_new_webviews(*app);
        host::WindowOptions w;
        w.label = QStringLiteral("main");
        w.size = QSize(800, 600);
        window = app->create_window(w);
        window->show();
    }

    host::WebView *add(const QString &label, const QString &html = QString())
    {
        host::WebViewOptions opts;
        opts.label = label;
        opts.geometry = QRect(0, 0, 400, 300);
        host::WebView *view = app->add_child_webview(window, opts);
        bool loaded = false;
        QObject::connect(view, &QWebEngineView::loadFinished, [&loaded](bool) { loaded = true; });
        // The base URL gives the inline page an https origin in place of an opaque one. An empty
        // html argument selects a small default page, whose <p> the script test reads back as
        // "page".
        view->setHtml(html.isEmpty() ? QStringLiteral("<p>page</p>") : html,
            QUrl(QStringLiteral("https://example.org/")));
        EXPECT_TRUE(wait_until([&] { return loaded; }));
        wait_for_input_taken(view);
        return view;
    }

    // A page takes input once the engine says so (see input_taken_script).
    void wait_for_input_taken(host::WebView *view)
    {
        EXPECT_TRUE(wait_until([&] {
            // Each poll runs the script anew. Results arrive as JSON text, so the boolean true is
            // compared as the string "true"; a failed or missing answer just leads to another try.
            const auto r = run(view, test::input_taken_script());
            return r && r->ok && r->text == QLatin1String("true");
        })) << "the page never painted anything contentful";
    }

    // Evaluates through the host as a tab evaluation does: the callback owns a result slot, so
    // a view that goes away before it answers closes the slot's channel.
    static void run_into(
        host::WebView *view, const QString &script, std::shared_ptr<ScriptResultSlot> slot)
    {
        host::run_script(view, script, QWebEngineScript::MainWorld,
            [slot = std::move(slot)](core::Result<json> r) {
                // A value is dumped as JSON, so the string page arrives as "page" with its quotes,
                // while an error is passed on as plain text. Callers have to check ok before they
                // parse text.
                deliver_script_result(*slot,
                    r ? ScriptResult { true, QString::fromStdString(r->dump()) }
                      : ScriptResult { false, QString::fromStdString(r.error()) });
            });
    }

    std::optional<ScriptResult> run(host::WebView *view, const QString &script)
    {
        // The receiver is taken before the slot is moved away. After the move no owner stays in
        // this function, so dropping the callback is enough to finish the future, and the wait
        // below ends without a result instead of running into its time limit.
        auto slot = std::make_shared<ScriptResultSlot>();
        QFuture<ScriptResult> receiver = slot->receiver();
        run_into(view, script, std::move(slot));
        EXPECT_TRUE(wait_until([&] { return receiver.isFinished(); }));
        return take_script_result(receiver);
    }

    // Where an element of the page sits, in the view's coordinates.
    QPoint centre_of(host::WebView *view, const char *selector)
    {
        // The rectangle is relative to the viewport, which matches widget coordinates while the
        // page is neither scrolled nor zoomed. A box with left 8 and width 101 gives round(58.5) =
        // 59 for x.
        auto r = run(view,
            QStringLiteral(
                "(() => { const r = document.querySelector('%1').getBoundingClientRect();"
                " return [Math.round(r.left + r.width / 2), Math.round(r.top + "
                "r.height / 2)]; })()")
                .arg(QLatin1String(selector)));
        EXPECT_TRUE(r && r->ok);
        // Exceptions are turned off for this parse: malformed text gives a discarded value, which
        // is not an array, so the function returns the point (0, 0) rather than throwing.
        const json xy = r ? json::parse(r->text.toStdString(), nullptr, false) : json();
        return xy.is_array() && xy.size() == 2 ? QPoint(xy[0].get<int>(), xy[1].get<int>())
                                               : QPoint();
    }

    // Right-clicks the page and reads the menu the set-up builds for that click: item texts,
    // "|" for separators. The item at `choose` (counted from the end when negative) is chosen.
    std::vector<QString> right_click(host::WebView *view, QPoint at, std::optional<int> choose)
    {
        // The optional stays unset until the handler has run, which lets the wait below tell "no
        // menu requested yet" from "a menu without items".
        auto texts = std::make_shared<std::optional<std::vector<QString>>>();
        auto connection = QObject::connect(view, &QWidget::customContextMenuRequested, view,
            [view, texts, choose](const QPoint &) {
                // This menu is a second one, built only to be read and triggered; it is never
                // shown. The set-up reacts to the same signal with its own popup, which is closed
                // at the end. The builder's result may be null, in which case the list of actions
                // stays empty.
                std::unique_ptr<QMenu> menu(build_context_menu(view));
                const QList<QAction *> actions = menu ? menu->actions() : QList<QAction *>();
                std::vector<QString> out;
                for (QAction *a : actions)
                    out.push_back(a->isSeparator() ? QStringLiteral("|") : a->text());
                *texts = std::move(out);
                // Adding the size before the modulo turns negative positions into ones counted
                // from the end: with 5 actions, -1 gives (−1 + 5) % 5 = 4, the last, and 0 stays
                // 0. The action is triggered here, while the menu that was built for it still
                // exists.
                if (choose && !actions.isEmpty())
                    actions[(*choose + actions.size()) % actions.size()]->trigger();
            });
        // Qt WebEngine takes mouse input in an inner widget that is exposed as the view's focus
        // proxy, so a click sent to the view itself would not reach the page.
        QWidget *target = view->focusProxy() ? view->focusProxy() : view;
        QTest::mouseClick(target, Qt::RightButton, {}, at);
        EXPECT_TRUE(wait_until([&] { return texts->has_value(); }));
        // Views are reused between cases. A handler left connected would run again on the next
        // right-click and trigger the item chosen for the earlier case.
        QObject::disconnect(connection);
        // The menu the set-up itself popped up for the click.
        while (QWidget *shown = QApplication::activePopupWidget())
            shown->close();
        return texts->value_or(std::vector<QString> {});
    }

    std::unique_ptr<host::AppHost> app;
    // A plain pointer to what create_window returned; the fixture never deletes it.
    host::HostWindow *window = nullptr;
};

} // namespace

TEST_F(WebViewSetup, EveryNewViewGetsTheFilteredMenu)
{
    for (const char *label : { "ui", "popup-0", "tab-1" }) {
        host::WebView *view = add(QString::fromLatin1(label));
        EXPECT_EQ(view->contextMenuPolicy(), Qt::CustomContextMenu) << label;
    }
}

// Menus of real right-clicks: a tab puts its translation item first, by what was clicked; other
// views get the filtered menu alone.
TEST_F(WebViewSetup, RightClickMenusOfTabsAndOtherViews)
{
    // One page serves every case: a paragraph to select, a field in which nothing is selected, and
    // a field whose text is selected by script. The large font makes the clicked targets big.
    const QString page = QStringLiteral(
        "<p id=text style='font-size:40px'>Some words to read</p><input id=field value=abc>"
        "<input id=words value='typed words' size=11 style='font-size:40px'>");
    // The sink holds its own share of the vector, so the vector lives as long as the sink does,
    // even when a failed ASSERT leaves the test before the sink is reset.
    auto commands = std::make_shared<std::vector<std::string>>();
    set_event_sink([commands](const QString &label, std::string_view event, const json &payload) {
        if (label == QLatin1String("ui") && event == "ui:command" && payload.is_string())
            commands->push_back(payload.get<std::string>());
    });
    // Only tab-2 counts as translated, which is why the cases that expect the "show original"
    // item, or check that a field hides it, use that label.
    set_page_translated_query([](const QString &label) { return label == QLatin1String("tab-2"); });

    const char *select_text
        = "getSelection().selectAllChildren(document.getElementById('text')); true";
    // A selection inside a field, which the document's selection does not show.
    const char *select_in_field = "(() => { const f = document.getElementById('words'); f.focus();"
                                  " f.setSelectionRange(0, f.value.length); return true; })()";
    // A case without `first` expects no translation item and so has no command either. The same
    // member picks what gets clicked: the translation item at position 0 when there is one,
    // otherwise the last item, at -1.
    struct Case
    {
        const char *name;
        const char *label;
        const char *select; // the script that selects, none for no selection
        const char *target;
        std::optional<QString> first; // the translation item, when there is one
        const char *command; // what choosing it sends
    } cases[] = {
        { "tab, selected text", "tab-1", select_text, "#text",
            QStringLiteral("Перевести выделенный текст"), "translate" },
        { "tab, no selection", "tab-1", nullptr, "#text", QStringLiteral("Перевести страницу"),
            "translate-page" },
        { "translated tab, no selection", "tab-2", nullptr, "#text",
            QStringLiteral("Показать оригинал страницы"), "translate-page" },
        // A field's menu never offers the page, but it offers the text selected in it.
        { "tab, input field", "tab-1", nullptr, "#field", std::nullopt, nullptr },
        { "translated tab, input field", "tab-2", nullptr, "#field", std::nullopt, nullptr },
        { "tab, text selected in an input field", "tab-1", select_in_field, "#words",
            QStringLiteral("Перевести выделенный текст"), "translate" },
        { "UI view, selected text", "ui", select_text, "#text", std::nullopt, nullptr },
        { "popup, selected text", "popup-0", select_text, "#text", std::nullopt, nullptr },
    };
    std::map<std::string, host::WebView *> views;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A reference to the map's slot, so that the assignment below stores the new view. Cases
        // with the same label share one view and therefore also its page state.
        host::WebView *&view = views[c.label];
        if (!view)
            view = add(QString::fromLatin1(c.label), page);
        // The selection is set or cleared for every case, because a reused view still carries the
        // one from the case before. The assertion only demands that an answer came, not that the
        // script succeeded.
        ASSERT_TRUE(run(view,
            QString::fromUtf8(c.select ? c.select : "getSelection().removeAllRanges(); true")));
        // Read from the page action instead of being written out, so the comparison holds in
        // whatever language the engine names its items.
        const QString copy_text = view->pageAction(QWebEnginePage::Copy)->text();
        commands->clear();
        const std::vector<QString> menu
            = right_click(view, centre_of(view, c.target), c.first ? 0 : -1);
        ASSERT_FALSE(menu.empty());
        // Every menu ends with the inspect item; choosing it opens the developer tools.
        EXPECT_EQ(menu.back(), view->pageAction(QWebEnginePage::InspectElement)->text());
        // The last item was triggered only in these cases. The tools are closed again so that the
        // next case on the same view cannot pass on a window that was already open.
        if (!c.first) {
            EXPECT_TRUE(wait_until([view] { return host::devtools_open(view); }));
            host::close_devtools(view);
        }
        if (c.first) {
            EXPECT_EQ(menu[0], *c.first);
            // A separator after it, since the engine's own items stayed.
            ASSERT_GT(menu.size(), 2u);
            EXPECT_EQ(menu[1], QStringLiteral("|"));
            EXPECT_TRUE(wait_until([&] { return !commands->empty(); }));
            // Exactly one command may arrive: the vector was cleared just before the click, so a
            // duplicate or a leftover from another case would show up here.
            EXPECT_EQ(*commands, std::vector<std::string> { c.command });
        } else {
            for (const QString &text : menu)
                for (const char *item : { "Перевести выделенный текст", "Перевести страницу",
                         "Показать оригинал страницы" })
                    EXPECT_NE(text, QString::fromUtf8(item));
        }
        // A selection keeps the engine's copy item.
        if (c.select) {
            EXPECT_NE(std::find(menu.begin(), menu.end(), copy_text), menu.end());
        }
        // No item of the engine's that the filter drops.
        for (auto dropped : { QWebEnginePage::ViewSource, QWebEnginePage::OpenLinkInNewTab })
            EXPECT_EQ(
                std::find(menu.begin(), menu.end(), view->pageAction(dropped)->text()), menu.end());
        // Never a separator first, last or twice in a row.
        EXPECT_NE(menu.front(), QStringLiteral("|"));
        EXPECT_NE(menu.back(), QStringLiteral("|"));
        for (std::size_t i = 1; i < menu.size(); ++i)
            EXPECT_FALSE(menu[i] == QStringLiteral("|") && menu[i - 1] == QStringLiteral("|"));
    }
    // Both hooks are set through free functions and not on the app, so the fixture's teardown
    // would not take them away.
    set_page_translated_query({});
    set_event_sink({});
}

TEST_F(WebViewSetup, ScriptResultsAndFailuresArriveApart)
{
    // Alike on a page whose policy forbids eval().
    const QString strict = QStringLiteral("<meta http-equiv='Content-Security-Policy' "
                                          "content=\"script-src 'none'\"><p>page</p>");
    // The second view is the strict one, and the loop below recognises it by that position.
    // Swapping the two would make it expect the wrong messages.
    const std::vector<host::WebView *> views
        = { add(QStringLiteral("tab-1")), add(QStringLiteral("tab-3"), strict) };
    // `text` is JSON when ok is true and a bare message otherwise. `strict_text` is filled only
    // where the two pages differ; a null there means the same answer is expected from both.
    const struct
    {
        const char *script;
        bool ok;
        const char *text;
        const char *strict_text; // where the page forbids eval(), when that differs
    } cases[] = {
        { "1 + 1", true, "2", nullptr },
        { "({a: [document.querySelector('p').textContent]})", true, R"({"a":["page"]})", nullptr },
        { "undefined", true, "null", nullptr },
        { "missing_name.x", false, "missing_name is not defined", nullptr },
        { "throw new Error('boom')", false, "boom", nullptr },
        { "'quote\" and \\n line'", true, R"("quote\" and \n line")", nullptr },
        // The parser's own message where it may be asked for it.
        { "1 +", false, "Unexpected end of input", "the script could not be parsed" },
    };
    for (host::WebView *view : views)
        for (const auto &c : cases) {
            SCOPED_TRACE(view->label().toStdString() + ": " + c.script);
            auto r = run(view, QString::fromUtf8(c.script));
            ASSERT_TRUE(r);
            EXPECT_EQ(r->ok, c.ok);
            // For "1 +" the first view has to report "Unexpected end of input" and the strict one
            // "the script could not be parsed". In the other cases strict_text is null and both
            // views are held to `text`.
            const bool is_strict = view == views[1] && c.strict_text;
            EXPECT_EQ(r->text.toStdString(), is_strict ? c.strict_text : c.text);
        }
    // Unpaired surrogates cannot travel as text: they arrive replaced, the rest intact, and the
    // result is a value, not a failure.
    for (host::WebView *view : views) {
        SCOPED_TRACE(view->label().toStdString());
        // The script builds five UTF-16 units: a, D800, b, DC00, c. The high surrogate is followed
        // by a letter and the low one is preceded by a letter, so neither forms a pair.
        auto r = run(view, QStringLiteral("'a\\uD800b' + String.fromCharCode(0xDC00) + 'c'"));
        ASSERT_TRUE(r);
        EXPECT_TRUE(r->ok);
        const json text = json::parse(r->text.toStdString(), nullptr, false);
        ASSERT_TRUE(text.is_string()) << r->text.toStdString();
        QString got = QString::fromStdString(text.get<std::string>());
        // One lost surrogate may come back as one replacement character or as several in a row.
        // Collapsing each run into a single "?" makes the check independent of that number.
        got.replace(QRegularExpression(QStringLiteral("\uFFFD+")), QStringLiteral("?"));
        EXPECT_EQ(got, QStringLiteral("a?b?c"));
    }
}

TEST_F(WebViewSetup, ScriptOfAViewThatIsGoneClosesTheSlot)
{
    host::WebView *view = add(QStringLiteral("tab-2"));
    auto slot = std::make_shared<ScriptResultSlot>();
    QFuture<ScriptResult> receiver = slot->receiver();
    // The slot is moved, so the test keeps only the receiver. A share kept here would hold the
    // channel open after the view is gone, and the wait would not end.
    run_into(view, QStringLiteral("1"), std::move(slot));
    // Gone before the evaluation answers.
    delete view;
    EXPECT_TRUE(wait_until([&] { return receiver.isFinished(); }));
    // The empty optional is a third outcome besides a value and an error: the evaluation was never
    // answered.
    EXPECT_FALSE(take_script_result(receiver));
}

TEST_F(WebViewSetup, PurgedCookiesGoInAllThreeForms)
{
    host::WebView *view = add(QStringLiteral("ui"));
    QWebEngineCookieStore *store = view->page()->profile()->cookieStore();
    // Mirrors the store through its added and removed signals. The domain is part of the key, so
    // the two access_token cookies below are separate entries: one under example.org and one under
    // .example.org.
    std::set<std::string> present;
    QObject::connect(store, &QWebEngineCookieStore::cookieAdded, [&](const QNetworkCookie &c) {
        present.insert((c.name() + "@" + c.domain().toUtf8()).toStdString());
    });
    QObject::connect(store, &QWebEngineCookieStore::cookieRemoved, [&](const QNetworkCookie &c) {
        present.erase((c.name() + "@" + c.domain().toUtf8()).toStdString());
    });

    const QUrl origin(QStringLiteral("https://example.org/"));
    QNetworkCookie host_only("access_token", "a");
    host_only.setPath(QStringLiteral("/"));
    // This cookie names no domain, so the store takes the host from the origin and makes it
    // host-only. The next one sets a leading-dot domain and also covers subdomains; both can exist
    // side by side under one name.
    store->setCookie(host_only, origin);
    QNetworkCookie domain_wide("access_token", "b");
    domain_wide.setDomain(QStringLiteral(".example.org"));
    domain_wide.setPath(QStringLiteral("/"));
    store->setCookie(domain_wide, origin);
    QNetworkCookie other("keep_me", "c");
    other.setPath(QStringLiteral("/"));
    store->setCookie(other, origin);
    // Setting a cookie is asynchronous. Purging before all three have been reported could pass by
    // finding nothing to remove.
    ASSERT_TRUE(wait_until([&] { return present.size() == 3; })) << present.size();

    purge_cookie(
        view, QStringLiteral("access_token"), QStringLiteral("example.org"), QStringLiteral("/"));
    EXPECT_TRUE(wait_until([&] { return present.size() == 1; }));
    // The count alone would also fit if the wrong cookie had survived, so the remaining key is
    // checked as well.
    EXPECT_EQ(present, (std::set<std::string> { "keep_me@example.org" }));
}

TEST_F(WebViewSetup, TabViewsAnswerTheBrowsersMouseInputThroughMenuActions)
{
    std::vector<std::pair<QString, QString>> actions;
    set_menu_action_handler(
        [&actions](const QString &id, const QString &window) { actions.emplace_back(id, window); });
    // The page records what reaches it.
    const QString html = QStringLiteral(
        "<body style='height:3000px'><p>A page</p><script>window.got = [];"
        "addEventListener('mousedown', e => got.push('down' + e.button));"
        "addEventListener('wheel', e => got.push(e.ctrlKey ? 'ctrlwheel' : 'wheel'));"
        "</script></body>");
    host::WebView *tab = add(QStringLiteral("tab-1"), html);
    host::WebView *ui = add(QStringLiteral("ui"), html);
    const QPoint at(100, 100);
    // Events are sent straight to the inner widget that handles the page's input. The press
    // reports its button as held, while the release reports no buttons, as Qt does once the button
    // is up.
    auto press = [&](host::WebView *view, Qt::MouseButton button) {
        QWidget *target = view->focusProxy();
        ASSERT_TRUE(target);
        QMouseEvent down(
            QEvent::MouseButtonPress, at, target->mapToGlobal(at), button, button, Qt::NoModifier);
        QApplication::sendEvent(target, &down);
        QMouseEvent up(QEvent::MouseButtonRelease, at, target->mapToGlobal(at), button,
            Qt::NoButton, Qt::NoModifier);
        QApplication::sendEvent(target, &up);
    };
    // dy is the wheel angle in eighths of a degree, where 120 is one notch of a common wheel; a
    // positive value turns away from the user.
    auto wheel = [&](host::WebView *view, int dy, Qt::KeyboardModifiers mods) {
        QWidget *target = view->focusProxy();
        ASSERT_TRUE(target);
        QWheelEvent turn(at, target->mapToGlobal(at), QPoint(), QPoint(0, dy), Qt::NoButton, mods,
            Qt::NoScrollPhase, false);
        QApplication::sendEvent(target, &turn);
    };
    press(tab, Qt::BackButton);
    press(tab, Qt::ForwardButton);
    wheel(tab, 120, Qt::ControlModifier);
    // Two notches in one event, which must give two zoom-out actions. Together with back, forward
    // and one zoom-in that makes the five entries expected below.
    wheel(tab, -240, Qt::ControlModifier);
    using Pairs = std::vector<std::pair<QString, QString>>;
    const QString main = QStringLiteral("main");
    EXPECT_EQ(actions,
        (Pairs { { "back", main }, { "forward", main }, { "zoom-in", main }, { "zoom-out", main },
            { "zoom-out", main } }));

    // Other buttons and a wheel without Ctrl are the page's; other views' input is none of the
    // tab's actions.
    actions.clear();
    press(tab, Qt::LeftButton);
    wheel(tab, 120, Qt::NoModifier);
    press(ui, Qt::BackButton);
    wheel(ui, 120, Qt::ControlModifier);
    EXPECT_TRUE(actions.empty());
    auto got = [&](host::WebView *view) {
        const auto r = run(view, QStringLiteral("got.join(' ')"));
        return r && r->ok ? r->text : QString();
    };
    // The page has been recording since it loaded, so an exact match also shows that the earlier
    // back and forward presses and the Ctrl wheel turns never reached it. The quotes belong to the
    // JSON form of the result, and input reaches the page asynchronously, hence the polling.
    EXPECT_TRUE(wait_until([&] { return got(tab) == QLatin1String("\"down0 wheel\""); }))
        << got(tab).toStdString();
    set_menu_action_handler({});
}

TEST(WheelZoomSteps, NotchesBecomeSteps)
{
    // Turns are fed one at a time and steps[i] is what turn i must return, so both lists need the
    // same length. An empty id goes with a count of 0.
    const struct
    {
        std::vector<int> turns;
        std::vector<std::pair<std::string_view, int>> steps; // after each turn
    } cases[] = {
        { { 120 }, { { "zoom-in", 1 } } },
        { { -120 }, { { "zoom-out", 1 } } },
        { { 360 }, { { "zoom-in", 3 } } },
        // a fine-grained wheel: a step once a notch has come together
        { { 40, 40, 40, 40 }, { { {}, 0 }, { {}, 0 }, { "zoom-in", 1 }, { {}, 0 } } },
        // a turn back drops what had come together the other way
        { { 100, -100, -20 }, { { {}, 0 }, { {}, 0 }, { "zoom-out", 1 } } },
        { { 0 }, { { {}, 0 } } },
    };
    for (const auto &c : cases) {
        // A fresh object for each case, because the part of a notch not yet used is kept between
        // turns. With 40, 40, 40 the third turn reaches 120 and gives a step, and the fourth
        // starts from 0. With 100, -100, -20 the first 100 is dropped, then -100 and -20 add up to
        // -120.
        WheelZoomSteps wheel;
        for (std::size_t i = 0; i < c.turns.size(); ++i) {
            const auto steps = wheel.turn(c.turns[i]);
            EXPECT_EQ(steps.id, c.steps[i].first) << i;
            EXPECT_EQ(steps.count, c.steps[i].second) << i;
        }
    }
}
