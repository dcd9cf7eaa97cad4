/*
 * Runs the program against a fake studio on loopback and checks the panel that shows it, from the
 * outside, through a debugging connection to each page. The fixture starts the fake, hands its
 * address to the program in the environment, then launches it and keeps the debugging port that
 * further page drivers use. Most cases open the panel, take the proxy's port from its page
 * address, and compare what a page displays with what the fake recorded. The last case needs a
 * display of its own, because it sends real mouse clicks, so it builds its own set-up instead of
 * using the fixture.
 */
#include <gtest/gtest.h>

#include "e2e/app_process.h"
#include "e2e/managed_display.h"
#include "e2e/page_driver.h"
#include "e2e/ui_launch.h"
#include "e2e/x_input.h"
#include "fakes/fake_studio_server.h"
#include "fakes/static_http_server.h"

using namespace velok;
using namespace velok::test;

namespace {

// The program in its self-test mode with a fake studio at VELOK_STUDIO_URL.
class StudioPanel : public ::testing::Test
{
protected:
    // The order matters: the fake has to be listening before its address can be put in the
    // environment, and the environment has to be complete before the program starts. The final
    // wait lets the tests begin with a toolbar that is already laid out.
    void SetUp() override
    {
        studio = std::make_unique<FakeStudioServer>();
        app.debug_on();
        app.env().insert(QStringLiteral("ZARN_E2E"), QStringLiteral("1"));
        app.env().insert(
            QStringLiteral("VELOK_STUDIO_URL"), QString::fromUtf8(studio->url()) + "/");
        // Fills debug_port as well as connecting `ui`; open_panel and the tests pass that port to
        // every further driver.
        ASSERT_TRUE(start_with_ui(app, ui, debug_port));
        ASSERT_TRUE(
            ui.wait_for(QStringLiteral("document.querySelector('#app').dataset.tbPos === 'top'")))
            << ui.last_error();
    }
    void TearDown() override { EXPECT_EQ(app.stop(), 0); }

    // Opens the panel from its toolbar button and connects `panel` to its page.
    void open_panel(PageDriver &panel)
    {
        // An answering studio counts as installed in this mode: the toolbar shows its button.
        ASSERT_TRUE(
            ui.wait_for(QStringLiteral("!document.querySelector('#studio-btn').hidden"), 20000))
            << ui.last_error();
        // The trailing `, true` gives the expression a value, since click() itself returns
        // undefined and the assertion needs a result to test.
        ASSERT_TRUE(ui.eval(QStringLiteral("document.querySelector('#studio-btn').click(), true")));
        ASSERT_TRUE(
            ui.wait_for(QStringLiteral("!document.querySelector('#studio-backdrop').hidden"
                                       " && document.body.classList.contains('studio-open')")));
        // The proxy's port is not known beforehand, so the page is looked up by its address as far
        // as the colon.
        ASSERT_TRUE(panel.connect(debug_port, QStringLiteral("http://127.0.0.1:")))
            << panel.last_error();
        ASSERT_TRUE(
            panel.wait_for(QStringLiteral("document.readyState === 'complete'"
                                          " && document.getElementById('brand') !== null")));
    }
    // Dumping the address as JSON gives a quoted and escaped script string, so it can be pasted
    // into the call as it is. True means that the command answered, not that the page loaded;
    // callers connect a driver to the tab to see what it shows.
    bool open_tab(const QByteArray &url)
    {
        return ui
            .eval(QStringLiteral("__VELOK__.invoke('tab_create', { url: %1, active: true })")
                      .arg(QString::fromStdString(json(url.toStdString()).dump())))
            .has_value();
    }
    // Compares the path without its query and in full: "/echo?a=1" counts as "/echo", while
    // "/echo/panel" does not.
    int studio_count(const QByteArray &method, const QByteArray &path) const
    {
        int n = 0;
        for (const auto &r : studio->requests())
            n += r.method == method && r.target.split('?').value(0) == path;
        return n;
    }

    // Reads from the UI page, not the panel. The selector goes between single quotes in the
    // script, so it must contain none itself. An absent element gives no text rather than a script
    // error, which suits the failure messages that use this.
    std::optional<json> text(const char *selector)
    {
        return ui.eval(QStringLiteral("document.querySelector('%1')?.textContent")
                           .arg(QLatin1String(selector)));
    }

    // Held by pointer so that a test can destroy the server while the program is still running.
    std::unique_ptr<FakeStudioServer> studio;
    int debug_port = 0;
    TempFolder root;
    // Must stay below `root`, which it is built from; members are destroyed in reverse order, so
    // the process object goes before its folder.
    AppProcess app { root };
    PageDriver ui;
};

} // namespace

TEST_F(StudioPanel, OpensInTheProgramsLookAndEscapeHidesIt)
{
    PageDriver panel;
    open_panel(panel);
    // A failed ASSERT inside open_panel returns from that helper alone, so the test has to stop
    // itself here.
    if (HasFatalFailure())
        return;
    // Shown in the frame's rectangle, under the program's brand and with its look.
    ASSERT_TRUE(panel.wait_for(
        QStringLiteral("document.getElementById('brand').textContent === 'Tessary Studio'")))
        << panel.eval(QStringLiteral("document.body.innerHTML"))->dump();
    EXPECT_EQ(panel.eval(QStringLiteral("document.title")), json("Tessary Studio"));
    // eval gives an optional, and an empty one equals no JSON value, so a script that failed shows
    // up as a mismatch here.
    EXPECT_EQ(panel.eval(QStringLiteral("document.getElementById('repo').textContent")),
        json("unsloth/gemma-3"));
    EXPECT_EQ(panel.eval(QStringLiteral("document.getElementById('licence').textContent")),
        json("Unsloth License AGPL"));
    EXPECT_EQ(panel.eval(QStringLiteral("document.getElementById('field').placeholder")),
        json("Ask Unsloth"));
    // getAttribute returns the address as written in the page; the `src` property would give it
    // resolved, with the proxy's changing port in it.
    EXPECT_EQ(panel.eval(QStringLiteral("document.getElementById('logo').getAttribute('src')")),
        json("/__velok/logo.svg"));
    EXPECT_EQ(
        panel.eval(QStringLiteral("document.querySelector('link[rel=icon]').getAttribute('href')")),
        json("/__velok/logo.svg"));
    EXPECT_EQ(panel.eval(QStringLiteral("localStorage.getItem('theme')")), json("light"));
    EXPECT_EQ(panel.eval(QStringLiteral("getComputedStyle(document.documentElement)."
                                        "getPropertyValue('--primary').trim() !== ''")),
        json(true));
    // The bridge lives out of the page's reach, and the page's scripts ask for renamed names.
    EXPECT_EQ(panel.eval(QStringLiteral("typeof window.__VELOK__")), json("undefined"));
    EXPECT_EQ(panel.eval(QStringLiteral("typeof window.__velokLook")), json("undefined"));
    EXPECT_EQ(panel.eval(QStringLiteral("window.seenBridge")), json("undefined/undefined"));
    // indexOf gives -1 for text that is absent, so any other position means the first script
    // contains the name.
    EXPECT_NE(panel.eval(QStringLiteral("document.scripts[0].textContent.indexOf('__VKSTU__')")),
        json(-1));
    // The frame element is larger than the page drawn over it by 24 across and 72 down: a frame of
    // 1024 by 772 must go with a page whose inner size is 1000 by 700.
    const auto ui_rect = ui.eval(QStringLiteral(
        "(() => { const f = document.querySelector('#studio-frame').getBoundingClientRect();"
        " return [Math.round(f.width) - 24, Math.round(f.height) - 72]; })()"));
    const auto panel_size = panel.eval(QStringLiteral("[innerWidth, innerHeight]"));
    EXPECT_EQ(ui_rect, panel_size);

    // Escape in the studio's page hides the panel; the frame goes with it.
    ASSERT_TRUE(panel.eval(QStringLiteral("window.marker = 7, true")));
    // The key goes to the panel's page, but the result is awaited in the UI page, so this covers
    // the path between the two. The marker set just before lives in the page's memory and would be
    // lost in a reload.
    ASSERT_TRUE(panel.eval(QStringLiteral(
        "window.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape' })), true")));
    ASSERT_TRUE(ui.wait_for(QStringLiteral("document.querySelector('#studio-backdrop').hidden"
                                           " && !document.body.classList.contains('studio-open')")))
        << ui.last_error();

    // Opened again, the same page comes back; stopping closes it.
    ASSERT_TRUE(ui.eval(QStringLiteral("new Promise((r) => setTimeout(r, 450)).then(() => "
                                       "document.querySelector('#studio-btn').click()), true")));
    // The delayed click above yields `true` at once instead of its promise, so this wait also
    // spans the 450 ms before the button is pressed.
    ASSERT_TRUE(ui.wait_for(QStringLiteral(
        "!document.querySelector('#studio-backdrop').hidden"
        " && !document.querySelector('#studio-backdrop').classList.contains('loading')")));
    // Still 7, so the panel was hidden and shown again without loading its page anew.
    EXPECT_EQ(panel.eval(QStringLiteral("window.marker")), json(7));
    ASSERT_TRUE(ui.eval(QStringLiteral("__VELOK__.invoke('studio_stop').then(() => true)")));
    ASSERT_TRUE(ui.wait_for(QStringLiteral("document.querySelector('#studio-backdrop').hidden")));
    // Once its page is closed the driver can get no answer; the short limit keeps this expected
    // failure from holding up the test.
    EXPECT_FALSE(panel.eval(QStringLiteral("1"), 2000).has_value());
}

TEST_F(StudioPanel, OnlyThePanelsOwnPagesReachTheStudioThroughTheProxy)
{
    PageDriver panel;
    open_panel(panel);
    if (HasFatalFailure())
        return;
    const auto port = panel.eval(QStringLiteral("location.port"));
    ASSERT_TRUE(port && port->is_string());
    const QByteArray proxy_port = QByteArray::fromStdString(port->get<std::string>());
    // Written without a closing slash, the form an Origin header has, so that it can be compared
    // with one directly.
    const QByteArray proxy = "http://127.0.0.1:" + proxy_port;

    // The panel's page posts to the studio with its own origin.
    EXPECT_EQ(panel.eval(QStringLiteral(
                  "fetch('/echo', { method: 'POST', body: 'hi' }).then((r) => r.status)")),
        json(200));
    // Has to hold before the next line, which takes the last recorded request to be this post.
    ASSERT_EQ(studio_count("POST", "/echo"), 1);
    EXPECT_EQ(studio->requests().back().header("origin"), proxy);

    // A page that reaches the proxy under a name of its own, as one that rebinds its name to
    // 127.0.0.1 would, is refused.
    ASSERT_TRUE(open_tab("http://localhost:" + proxy_port + "/echo"));
    PageDriver rebound;
    ASSERT_TRUE(rebound.connect(debug_port,
        QStringLiteral("http://localhost:%1/echo").arg(QString::fromLatin1(proxy_port))))
        << rebound.last_error();
    EXPECT_TRUE(rebound.wait_for(QStringLiteral("document.body.textContent === 'bad request'")))
        << rebound.eval(QStringLiteral("document.body.textContent")).value_or(json()).dump();

    // A page of another site posts to it blind, by a script and by a form.
    StaticHttpServer site;
    // The script's post goes first, and `finally` submits the form whether or not that post was
    // refused. With no-cors the script cannot read its answer, so its refusal shows in the fake's
    // count alone; the form takes the whole tab to the proxy, where the answer can be read.
    site.set_page("/post",
        "<!doctype html><form method=post enctype=text/plain action=\"" + proxy
            + "/echo\"><input name=a value=b></form><script>"
              "fetch('"
            + proxy
            + "/echo', { method: 'POST', mode: 'no-cors', body: 'x' })"
              ".finally(() => document.forms[0].submit());</script>");
    ASSERT_TRUE(open_tab(site.url("/post")));
    ASSERT_TRUE(wait_until([&] { return site.count("/post") == 1; }, 15000));
    PageDriver posted;
    ASSERT_TRUE(posted.connect(debug_port, QString::fromLatin1(proxy + "/echo")))
        << posted.last_error();
    EXPECT_TRUE(posted.wait_for(QStringLiteral("document.body.textContent === 'forbidden'")))
        << posted.eval(QStringLiteral("document.body.textContent")).value_or(json()).dump();
    // The load under localhost was a GET, and none arrived. The single POST is the panel's own
    // from the start of the test; the other site's script and form added nothing to it.
    EXPECT_EQ(studio_count("GET", "/echo"), 0);
    EXPECT_EQ(studio_count("POST", "/echo"), 1);
}

TEST_F(StudioPanel, TheSettingsPaneShowsTheStatusAndAStudioThatIsGoneGivesAReadableMessage)
{
    ASSERT_TRUE(ui.eval(QStringLiteral("__VELOK__.event.emit('ui:command', 'app:pane:ai'), true")));
    ASSERT_TRUE(
        ui.wait_for(QStringLiteral("document.querySelector('[data-card=studio]') !== null")));
    ASSERT_TRUE(
        ui.eval(QStringLiteral("document.querySelector('[data-card=studio]').click(), true")));
    // The status is expected without the closing slash that SetUp put on the address in the
    // environment.
    const QString running = QStringLiteral(
        "document.querySelector('[data-t=\"studio:status\"]')?.textContent === 'Running: %1'")
                                .arg(QString::fromUtf8(studio->url()));
    ASSERT_TRUE(ui.wait_for(running)) << text("[data-t=\"studio:status\"]").value_or(json()).dump();
    EXPECT_TRUE(
        ui.eval(QStringLiteral("document.querySelector('[data-t=\"studio:open\"]') !== null"))
            .value_or(false));

    // The program has already reported the studio as running, so the click below meets an address
    // that stopped answering after that. From here on `studio` is null, and neither it nor
    // studio_count may be used.
    studio.reset();
    ASSERT_TRUE(ui.eval(
        QStringLiteral("document.querySelector('[data-t=\"studio:open\"]').click(), true")));
    ASSERT_TRUE(ui.wait_for(QStringLiteral(
        "document.querySelector('#toast').textContent === 'Tessary is not installed'")))
        << text("#toast").value_or(json()).dump();
    ASSERT_TRUE(ui.wait_for(QStringLiteral("document.querySelector('[data-t=\"studio:error\"]')?."
                                           "textContent === 'Tessary is not installed'")));
    // A failed start must not leave an empty panel over the window. A script that gives no result
    // counts as false.
    EXPECT_TRUE(ui.eval(QStringLiteral("document.querySelector('#studio-backdrop').hidden"))
                    .value_or(false));
}

TEST_F(StudioPanel, TheAgentListsTheStudiosModelsWithTheStudiosKey)
{
    // Set after the program has started, so the key is one it has to be given: studio_connect
    // passes it on below.
    studio->set_key(QByteArray("sk-studio-1"));
    studio->set_models(R"([{"id":"small-model"}])");
    const auto connected = ui.eval(
        QStringLiteral("__VELOK__.invoke('studio_connect', { key: 'sk-studio-1' })"), 20000);
    ASSERT_TRUE(connected) << ui.last_error();
    // No key typed and none saved for this address: the studio's own key opens its model list.
    const QString api = QString::fromUtf8(studio->url()) + "/v1";
    const auto models = ui.eval(
        QStringLiteral("__VELOK__.invoke('llm_models', { baseUrl: '%1', apiKey: '' })").arg(api),
        20000);
    ASSERT_TRUE(models) << ui.last_error();
    // The command returns bare ids: the fake's [{"id":"small-model"}] becomes ["small-model"].
    EXPECT_EQ(*models, json::array({ "small-model" }));
    // Any other address gets no studio key.
    const auto other = ui.eval(QStringLiteral("__VELOK__.invoke('llm_models', { baseUrl: '%1', "
                                              "apiKey: '' }).then(() => 'listed', e => 'refused')")
                                   .arg(QString::fromUtf8(studio->url()) + "/other/v1"),
        20000);
    // The address differs from the studio's in its path alone, with the same host and port, so
    // sharing a server is not enough to be given the key. Turning the rejection into a word keeps
    // a refusal distinct from a script that failed to run.
    EXPECT_EQ(other, json("refused"));
}

// Tabs that a page has the program open with the user's real clicks come as the user's own
// loads, with nothing of the page about them: a link to a new window, one with
// rel=noreferrer, a middle click, window.open on a click, and a link to another site that
// redirects to the proxy. None of them reaches the studio; the panel's own page still does.
TEST(StudioPanelOnScreen, TabsThatAPageOpensNeverReachTheStudio)
{
    ManagedDisplay x;
    if (const QString why = x.start(); !why.isEmpty())
        GTEST_SKIP() << why.toStdString();
    FakeStudioServer studio;
    StaticHttpServer site;
    TempFolder root;
    // Has to be written before the start: on a fresh folder the welcome screen would cover the
    // window, and the clicks would land on it.
    root.write("data/settings/settings.json", R"({"welcomeDone": true})");
    AppProcess app { root };
    app.env().insert(QStringLiteral("ZARN_E2E"), QStringLiteral("1"));
    app.env().insert(QStringLiteral("VELOK_STUDIO_URL"), QString::fromUtf8(studio.url()) + "/");
    int port = 0;
    QString window;
    PageDriver ui;
    // Fills both the debugging port and the window that the clicks are sent to.
    ASSERT_TRUE(x.start_shown(app, ui, port, window));

    // The panel runs the proxy; the page learns its port (a page finds it by scanning).
    ASSERT_TRUE(
        ui.wait_for(QStringLiteral("!document.querySelector('#studio-btn').hidden"), 20000));
    ASSERT_TRUE(ui.eval(QStringLiteral("document.querySelector('#studio-btn').click(), true")));
    PageDriver panel;
    ASSERT_TRUE(panel.connect(port, QStringLiteral("http://127.0.0.1:"))) << panel.last_error();
    ASSERT_TRUE(panel.wait_for(QStringLiteral("document.getElementById('brand') !== null")));
    const auto proxy_port = panel.eval(QStringLiteral("location.port"));
    ASSERT_TRUE(proxy_port && proxy_port->is_string());
    const QByteArray proxy = "http://127.0.0.1:" + QByteArray::fromStdString(*proxy_port);
    // The control for the whole case: it shows that the proxy passes requests on and the fake
    // records them, so the absence of the others at the end means something.
    EXPECT_EQ(panel.eval(QStringLiteral("fetch('/echo/panel').then((r) => r.status)")), json(200));
    // Hidden, not stopped: the proxy has to go on answering, since each tab below must show its
    // refusal.
    ASSERT_TRUE(ui.eval(QStringLiteral("__VELOK__.invoke('studio_panel_hide').then(() => true)")));
    ASSERT_TRUE(ui.wait_for(QStringLiteral("document.querySelector('#studio-backdrop').hidden")));

    site.set_redirect("/bounce", proxy + "/echo/bounce");
    // Fixed places 70 apart and 50 high, the lowest ending at 350 and all within 320 of the left
    // edge, so none overlap and the spot at 600, 400 stays empty for the trial press.
    const auto block = [](const char *id, int top) {
        return QByteArray("style=\"position:absolute;left:20px;width:300px;height:50px;top:")
            + QByteArray::number(top) + "px\" id=" + id;
    };
    // The page counts presses in the capture phase, before any element handles them, and the loop
    // below uses that count to tell when input gets through.
    site.set_page("/links",
        "<!doctype html><title>links</title><body style=\"margin:0\"><script>window.heard = 0;"
        "addEventListener('pointerdown', () => { window.heard += 1; }, true);</script>"
        "<a "
            + block("blank", 20) + " target=_blank href=\"" + proxy
            + "/echo/blank\">new window</a><a " + block("noref", 90)
            + " target=_blank rel=noreferrer href=\"" + proxy + "/echo/noref\">no referrer</a><a "
            + block("middle", 160) + " href=\"" + proxy + "/echo/middle\">middle click</a><button "
            + block("open", 230) + " onclick=\"window.open('" + proxy
            + "/echo/open')\">window.open</button><a " + block("bounce", 300)
            + " target=_blank href=\"" + site.url("/bounce") + "\">another site</a></body>");
    const auto site_tab
        = ui.eval(QStringLiteral("__VELOK__.invoke('tab_create', { url: %1, active: true })")
                      .arg(QString::fromStdString(json(site.url("/links").toStdString()).dump())),
            30000);
    ASSERT_TRUE(site_tab && site_tab->is_number()) << ui.last_error();
    PageDriver page;
    ASSERT_TRUE(page.connect(port, QString::fromUtf8(site.url("/links")))) << page.last_error();
    ASSERT_TRUE(page.wait_for(QStringLiteral("document.readyState === 'complete'")));

    // The id also ends the address that the click leads to: "blank" opens /echo/blank, and
    // "bounce" arrives at /echo/bounce by way of the redirect. Button 1 is the left one and 2 the
    // middle one.
    const struct
    {
        const char *id;
        int button;
    } clicks[]
        = { { "blank", 1 }, { "noref", 1 }, { "middle", 2 }, { "open", 1 }, { "bounce", 1 } };
    for (const auto &c : clicks) {
        SCOPED_TRACE(c.id);
        // The page's tab in front, where the click lands.
        ASSERT_TRUE(ui.eval(QStringLiteral("__VELOK__.invoke('tab_activate', { id: %1 })"
                                           ".then(() => true)")
                                .arg(site_tab->get<int>())));
        ASSERT_TRUE(page.wait_for(QStringLiteral("document.visibilityState === 'visible'")));
        // Positions inside the page count from the corner of the viewport, so that corner is added
        // to get a place in the window. The "blank" link spans 20 to 320 across and 20 to 70 down,
        // so its centre is at left + 170, top + 45.
        const auto viewport = ui.eval(QStringLiteral(
            "(() => { const r = document.querySelector('#viewport').getBoundingClientRect();"
            " return [r.left, r.top]; })()"));
        ASSERT_TRUE(viewport && viewport->is_array());
        const double left = (*viewport)[0].get<double>();
        const double top = (*viewport)[1].get<double>();
        // A page shown a moment ago may not take input until it has drawn itself: a press on
        // an empty spot of it is repeated until the page hears one.
        const auto heard = page.eval(QStringLiteral("window.heard"));
        // Read anew in each round, because presses from earlier rounds are already in the count
        // and must not pass for this one.
        ASSERT_TRUE(heard && heard->is_number());
        ASSERT_TRUE(wait_until(
            [&] {
                return click(x.display(), window, left + 600, top + 400)
                    && page.wait_for(
                        QStringLiteral("window.heard > %1").arg(heard->get<int>()), 1000);
            },
            20000));
        const auto at = centre(page, QStringLiteral("#") + QLatin1String(c.id));
        ASSERT_TRUE(at);
        ASSERT_TRUE(click(x.display(), window, left + at->first, top + at->second, c.button));
        PageDriver opened;
        // Each click has an address of its own, so a tab left from an earlier round cannot be
        // taken for the new one.
        ASSERT_TRUE(opened.connect(port, QString::fromUtf8(proxy + "/echo/" + QByteArray(c.id))))
            << opened.last_error() << "; tabs "
            << ui.eval(QStringLiteral(
                           "__VELOK__.invoke('tab_list').then((l) => l.tabs.map((t) => t.url))"))
                   .value_or(json())
                   .dump();
        EXPECT_TRUE(opened.wait_for(QStringLiteral("document.body.textContent === 'forbidden'")))
            << opened.eval(QStringLiteral("document.body.textContent")).value_or(json()).dump();
    }
    // Shows that the last link did pass through the other site, and that the tab did not get to
    // the proxy some other way.
    EXPECT_EQ(site.count("/bounce"), 1);
    std::vector<std::string> reached;
    for (const auto &r : studio.requests())
        if (r.target.startsWith("/echo"))
            reached.push_back(r.target.toStdString());
    // Compares the complete list, so a request that slipped through fails the test even if its tab
    // showed the refusal, and so would a second one from the panel.
    EXPECT_EQ(reached, std::vector<std::string> { "/echo/panel" });
    // There is no fixture here to do this afterwards, so the test itself checks that the program
    // quits with code 0.
    EXPECT_EQ(app.stop(), 0);
}
