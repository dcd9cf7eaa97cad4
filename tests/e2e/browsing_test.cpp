#include <gtest/gtest.h>

#include "e2e/app_process.h"
#include "e2e/page_driver.h"
#include "fakes/static_http_server.h"
#include "support/temp_folder.h"

using namespace velok;
using namespace velok::test;

namespace {

// The program past its welcome screen, with loopback pages to browse and the driver on its UI
// page.
class Browsing : public ::testing::Test
{
protected:
    void SetUp() override
    {
        pages.set_page("/one.html",
            "<!doctype html><title>One</title><a id=next href=/two.html>to the second page</a>");
        pages.set_page("/two.html", "<!doctype html><title>Two</title><p>The second page</p>");
        root.write("data/settings/settings.json", R"({"welcomeDone": true})");
        app.debug_on();
        app.start();
        started = true;
        port = app.debug_port();
        ASSERT_NE(port, 0) << app.output().toStdString();
        ASSERT_TRUE(app.wait_for_output(QStringLiteral("ui loaded"))) << app.output().toStdString();
        ASSERT_TRUE(ui.connect(port, QStringLiteral("velok://app/index.html"))) << ui.last_error();
        ASSERT_TRUE(ui.wait_for(
            QStringLiteral("document.querySelector('#app').dataset.tbPos === 'top'"), 30000))
            << ui.last_error();
        ASSERT_TRUE(wait_until([&] { return shown_url().find("first-page.html") != npos; }, 20000))
            << shown_url();
    }
    void TearDown() override
    {
        if (started) {
            EXPECT_EQ(app.stop(), 0);
        }
    }

    // The active tab's address as the tab list gives it (start pages have none there).
    std::string active_url()
    {
        const std::optional<json> v = ui.eval(QStringLiteral(
            "__VELOK__.invoke('tab_list').then((l) => l.tabs.find((t) => t.id === l.activeId))"
            ".then((t) => t ? t.url : 'no tab')"));
        return v && v->is_string() ? v->get<std::string>() : "failed: " + ui.last_error();
    }
    // The address the engine shows in the active tab, start pages included.
    std::string shown_url()
    {
        const std::optional<json> v = ui.eval(QStringLiteral(
            "__VELOK__.invoke('tab_eval', { id: null, script: 'JSON.stringify(location.href)' })"));
        return v && v->is_string() ? v->get<std::string>() : "failed: " + ui.last_error();
    }
    bool at(const QByteArray &path, int timeout_ms = 15000)
    {
        const std::string url = pages.url(path).toStdString();
        return wait_until([&] { return active_url() == url; }, timeout_ms);
    }

    // An address typed into the address bar and sent with Enter, as the user does.
    void type_address(const QString &text)
    {
        ASSERT_TRUE(ui.click_on(QStringLiteral("#address"))) << ui.last_error();
        ASSERT_TRUE(ui.select_all()) << ui.last_error();
        ASSERT_TRUE(ui.type_text(text)) << ui.last_error();
        ASSERT_TRUE(ui.press_enter()) << ui.last_error();
    }

    // The agent's side panel opened or closed with its toolbar button; the page view's
    // placeholder changes its width.
    void toggle_side_panel()
    {
        const QString open
            = QStringLiteral("!document.querySelector('#sidebar').classList.contains('hidden')");
        const std::optional<json> was = ui.eval(open);
        ASSERT_TRUE(was && was->is_boolean()) << ui.last_error();
        ASSERT_TRUE(ui.click_on(QStringLiteral("#toggle-sidebar"))) << ui.last_error();
        ASSERT_TRUE(ui.wait_for(open
            + (was->get<bool>() ? QStringLiteral(" === false") : QStringLiteral(" === true"))));
    }

    static constexpr std::string::size_type npos = std::string::npos;
    StaticHttpServer pages;
    TempFolder root;
    AppProcess app { root };
    bool started = false;
    int port = 0;
    PageDriver ui;
};

} // namespace

// Back and Forward of the toolbar move the tab through its history, and the address bar
// follows; a page that went on by a script of its own (as the agent's clicks do, without the
// user) is no exception.
TEST_F(Browsing, BackAndForwardOfTheToolbarMoveThroughTheTabsHistory)
{
    type_address(QString::fromUtf8(pages.url("/one.html")));
    ASSERT_TRUE(at("/one.html")) << active_url();
    PageDriver tab;
    ASSERT_TRUE(tab.connect_loaded(port, QString::fromUtf8(pages.url("/one.html"))))
        << tab.last_error();
    ASSERT_TRUE(tab.click_on(QStringLiteral("#next"))) << tab.last_error();
    ASSERT_TRUE(at("/two.html")) << active_url();
    ASSERT_TRUE(ui.click_on(QStringLiteral("#back"))) << ui.last_error();
    EXPECT_TRUE(at("/one.html")) << active_url();
    EXPECT_TRUE(ui.wait_for(QStringLiteral("document.querySelector('#address').value === '%1'")
                                .arg(QString::fromUtf8(pages.url("/one.html")))))
        << ui.eval(QStringLiteral("document.querySelector('#address').value"))
               .value_or(json())
               .dump();

    ASSERT_TRUE(tab.wait_for(QStringLiteral("document.readyState === 'complete'")));
    ASSERT_TRUE(tab.eval(QStringLiteral("location.href = '/two.html?by-script'; true")));
    ASSERT_TRUE(at("/two.html?by-script")) << active_url();
    ASSERT_TRUE(ui.click_on(QStringLiteral("#back"))) << ui.last_error();
    EXPECT_TRUE(at("/one.html")) << active_url();
    ASSERT_TRUE(ui.click_on(QStringLiteral("#forward"))) << ui.last_error();
    EXPECT_TRUE(at("/two.html?by-script")) << active_url();
}

// The agent's tool goes back as well and answers with where it got to.
TEST_F(Browsing, TheAgentsBackToolReportsTheAddressItReached)
{
    type_address(QString::fromUtf8(pages.url("/one.html")));
    ASSERT_TRUE(at("/one.html")) << active_url();
    PageDriver tab;
    ASSERT_TRUE(tab.connect_loaded(port, QString::fromUtf8(pages.url("/one.html"))))
        << tab.last_error();
    // Followed as the agent's click follows it: no user in it.
    ASSERT_TRUE(tab.eval(QStringLiteral("document.querySelector('#next').click(); true")));
    ASSERT_TRUE(at("/two.html")) << active_url();

    const QString tool = QStringLiteral(
        "(async () => { const { zarn } = await import('./js/shared/bridge.js');"
        " const { BrowserTools } = await import('./js/agent/tools.js');"
        " const r = await new BrowserTools({ zarn }).execute('%1', {}); return r.url; })()");
    EXPECT_EQ(ui.eval(tool.arg(QLatin1String("browser_back")), 30000),
        json(pages.url("/one.html").toStdString()))
        << ui.last_error();
    EXPECT_EQ(active_url(), pages.url("/one.html").toStdString());
    EXPECT_EQ(ui.eval(tool.arg(QLatin1String("browser_forward")), 30000),
        json(pages.url("/two.html").toStdString()))
        << ui.last_error();
}

// A UI page that reloads (from its developer tools, or after its renderer crashed) while its
// dialog covered the page view numbers its reports from 1 again: the view shows again and
// follows the new page's layout.
TEST_F(Browsing, AReloadedUiPagePlacesThePageViewAgain)
{
    type_address(QString::fromUtf8(pages.url("/one.html")));
    ASSERT_TRUE(at("/one.html")) << active_url();
    PageDriver tab;
    ASSERT_TRUE(tab.connect_loaded(port, QString::fromUtf8(pages.url("/one.html"))))
        << tab.last_error();
    const QString shown = QStringLiteral("document.visibilityState === 'visible'");
    ASSERT_TRUE(tab.wait_for(shown)) << tab.last_error();
    // Many reports, so that the numbers run well past those of a fresh page.
    for (int i = 0; i < 6; ++i)
        toggle_side_panel();
    ASSERT_TRUE(ui.eval(QStringLiteral("__VELOK__.event.emit('ui:command', 'settings')")));
    ASSERT_TRUE(ui.wait_for(QStringLiteral("document.querySelector('#settings-dialog').open")));
    ASSERT_TRUE(tab.wait_for(QStringLiteral("document.visibilityState === 'hidden'")));

    ASSERT_TRUE(ui.call("Page.reload", json::object())) << ui.last_error();
    ASSERT_TRUE(ui.wait_for(QStringLiteral("!!document.querySelector('#app')"
                                           " && document.querySelector('#app').dataset.tbPos"
                                           " === 'top' && !document.querySelector("
                                           "'#settings-dialog').open"),
        30000))
        << ui.last_error();
    EXPECT_TRUE(tab.wait_for(shown)) << tab.last_error();

    // The page view sits where the new page's placeholder is, and moves with it.
    const QString fits = QStringLiteral(
        "Math.round(document.querySelector('#viewport').getBoundingClientRect().width)");
    toggle_side_panel();
    const json width = ui.eval(fits).value_or(json());
    ASSERT_TRUE(width.is_number()) << ui.last_error();
    EXPECT_TRUE(tab.wait_for(QStringLiteral("window.innerWidth === %1").arg(width.get<int>())))
        << "tab " << tab.eval(QStringLiteral("window.innerWidth")).value_or(json()).dump()
        << ", placeholder " << width.dump();
}

// A web page cannot send its tab to the program's own pages, whichever way it tries; the
// program's start pages still load, and so do their links to one another.
TEST_F(Browsing, APageNeverTakesItsTabToTheProgramsOwnPages)
{
    const char *ui_page = "velok://app/index.html";
    pages.set_page("/tries.html",
        QByteArray("<!doctype html><title>Tries</title><a id=link href='") + ui_page
            + "'>link</a><form id=form action='" + ui_page
            + "'><button id=send>send</button></form><button id=script onclick=\"location.href"
              " = '"
            + ui_page + "'\">script</button><script>window.__first = true</script>");
    // Only the UI page itself shows the program's main page.
    auto ui_pages = [&] {
        PageDriver first, second;
        if (!first.connect(port, QString::fromLatin1(ui_page), 300))
            return 0;
        return second.connect(port, QString::fromLatin1(ui_page), 300, { &first }) ? 2 : 1;
    };
    ASSERT_EQ(ui_pages(), 1);

    // The start page's own link to the new-tab page.
    PageDriver start;
    ASSERT_TRUE(start.connect_loaded(port, QStringLiteral("first-page.html")))
        << start.last_error();
    ASSERT_TRUE(start.click_on(QStringLiteral("#fp-newtab"))) << start.last_error();
    EXPECT_TRUE(wait_until([&] { return shown_url().find("/newtab.html") != npos; }))
        << shown_url();

    type_address(QString::fromUtf8(pages.url("/tries.html")));
    ASSERT_TRUE(at("/tries.html")) << active_url();
    PageDriver tab;
    ASSERT_TRUE(tab.connect(port, QString::fromUtf8(pages.url("/tries.html")))) << tab.last_error();
    ASSERT_TRUE(tab.wait_for(QStringLiteral("window.__first === true")));
    // Each try ends in the line the tab's navigation policy writes when it refuses.
    const QString refused = QStringLiteral("a page's way to %1").arg(QLatin1String(ui_page));
    auto refusals = [&] { return app.output().count(refused); };
    for (const char *way : { "#link", "#send", "#script" }) {
        SCOPED_TRACE(way);
        const qsizetype before = refusals();
        ASSERT_TRUE(tab.click_on(QString::fromLatin1(way))) << tab.last_error();
        EXPECT_TRUE(wait_until([&] { return refusals() > before; }, 15000))
            << app.output().toStdString();
        EXPECT_EQ(tab.eval(QStringLiteral("window.__first === true && location.pathname")),
            json("/tries.html"))
            << tab.last_error();
        EXPECT_EQ(active_url(), pages.url("/tries.html").toStdString());
        EXPECT_EQ(ui_pages(), 1);
    }
    // Nor by a script of its own, without the user.
    const qsizetype before = refusals();
    ASSERT_TRUE(tab.eval(QStringLiteral("location.href = '%1'; true").arg(QLatin1String(ui_page))));
    EXPECT_TRUE(wait_until([&] { return refusals() > before; }, 15000))
        << app.output().toStdString();
    EXPECT_EQ(tab.eval(QStringLiteral("window.__first === true && location.pathname")),
        json("/tries.html"));
    EXPECT_EQ(ui_pages(), 1);

    // The program's own new-tab page still opens in a new tab.
    ASSERT_TRUE(ui.click_on(QStringLiteral("#newtab"))) << ui.last_error();
    EXPECT_TRUE(wait_until([&] { return shown_url().find("/newtab.html") != npos; }))
        << shown_url();
}
