#include <gtest/gtest.h>

#include "fake_tab_host.h"
#include "tabs/placement.h"
#include "tabs/tab_events.h"
#include "tabs/tab_table.h"

namespace velok::tabs {
namespace {

using test::FakeTabHost;

class TabTableTest : public ::testing::Test
{
protected:
    Tabs tabs;
    FakeTabHost host;
    TabOps ops { tabs, host };

    TabId open(const char *url, bool activate = true, std::optional<TabId> follow = std::nullopt)
    {
        auto r = ops.create_tab(QString::fromUtf8(url), activate, follow);
        EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error());
        return r.ok() ? *r : 0;
    }
    std::vector<TabId> order() { return tabs.table.lock()->order; }
    std::optional<TabId> active() { return tabs.table.lock()->active; }
    std::optional<TabId> shown() { return tabs.table.lock()->shown; }
    FakeTabHost::View &view(TabId id) { return *host.views.at(id); }
    // The show task ran: the new tab's page began to load.
    void finish_show_tasks()
    {
        auto tasks = std::move(host.show_tasks);
        for (auto &[id, watch] : tasks)
            ops.show_if_pending(id);
    }
};

TEST_F(TabTableTest, FirstTabBecomesActiveAndShownEvenWhenOpenedInBackground)
{
    const TabId id = open("https://a.example/", false);
    EXPECT_EQ(id, 1u);
    EXPECT_EQ(active(), 1u);
    EXPECT_EQ(shown(), 1u);
    EXPECT_EQ(view(1).geometry, (ViewGeometry { 0, 0, 800, 600 }));
    // Web pages are created blank and sent to their address.
    EXPECT_EQ(view(1).url, "https://a.example/");
    ASSERT_FALSE(host.updates.empty());
    EXPECT_EQ(host.updates.back()["activeId"], 1);
    EXPECT_EQ(host.updates.back()["tabs"][0]["active"], true);
}

TEST_F(TabTableTest, ActiveTabOpenedInFrontOfShownPageWaitsForItsLoad)
{
    open("https://a.example/");
    const TabId second = open("https://b.example/");
    // Active in the strip at once, still parked on screen.
    EXPECT_EQ(active(), second);
    EXPECT_EQ(shown(), 1u);
    EXPECT_EQ(view(second).geometry.x, -864);
    EXPECT_EQ(host.updates.back()["activeId"], second);
    ASSERT_EQ(host.show_tasks.size(), 1u);
    EXPECT_TRUE(host.show_tasks[0].second.valid());
    finish_show_tasks();
    EXPECT_EQ(shown(), second);
    EXPECT_EQ(view(second).geometry.x, 0);
    EXPECT_EQ(view(1).geometry.x, -864);
}

TEST_F(TabTableTest, ShowTaskLeavesATabThatIsNoLongerActive)
{
    open("https://a.example/");
    const TabId second = open("https://b.example/");
    ops.activate_tab(1);
    finish_show_tasks();
    EXPECT_EQ(shown(), 1u);
    EXPECT_LT(view(second).geometry.x, 0);
}

TEST_F(TabTableTest, BackgroundTabIsParkedAndFollowPlacesItAfterItsOpener)
{
    open("https://a.example/");
    open("https://b.example/", false);
    open("https://c.example/", false);
    const TabId linked = open("https://d.example/", false, 2);
    EXPECT_EQ(order(), (std::vector<TabId> { 1, 2, 4, 3 }));
    EXPECT_EQ(active(), 1u);
    EXPECT_LT(view(linked).geometry.x, 0);
    // A closed opener puts the new tab at the end.
    ASSERT_TRUE(ops.close_tab(2).ok());
    open("https://e.example/", false, 2);
    EXPECT_EQ(order(), (std::vector<TabId> { 1, 4, 3, 5 }));
}

TEST_F(TabTableTest, ClosingTheActiveTabActivatesItsNeighbour)
{
    struct Case
    {
        TabId close;
        std::optional<TabId> active_before;
        TabId active_after;
    } cases[] = {
        { 2, 2, 3 }, // the tab that moves into its place
        { 3, 3, 2 }, // the new last tab
        { 1, 2, 2 }, // not active: nothing but the list changes
    };
    for (const Case &c : cases) {
        Tabs fresh;
        FakeTabHost h;
        TabOps o(fresh, h);
        for (const char *url : { "https://a.example/", "https://b.example/", "https://c.example/" })
            ASSERT_TRUE(o.create_tab(QString::fromUtf8(url), false, std::nullopt).ok());
        o.activate_tab(*c.active_before);
        ASSERT_TRUE(o.close_tab(c.close).ok());
        EXPECT_EQ(fresh.table.lock()->active, c.active_after) << "closing " << c.close;
        EXPECT_EQ(fresh.table.lock()->shown, c.active_after) << "closing " << c.close;
        EXPECT_TRUE(h.views.at(c.close)->closed);
        EXPECT_EQ(h.closed_tabs, std::vector<TabId> { c.close });
        EXPECT_EQ(h.views.at(c.active_after)->geometry.x, 0);
    }
}

TEST_F(TabTableTest, ClosingTheLastTabOpensANewTabPage)
{
    open("https://a.example/");
    ASSERT_TRUE(ops.close_tab(1).ok());
    EXPECT_EQ(order(), std::vector<TabId> { 2 });
    EXPECT_EQ(active(), 2u);
    EXPECT_EQ(shown(), 2u);
    // Not a web page: created on its own address.
    EXPECT_EQ(view(2).url, "velok://app/newtab.html");
    const json list = ops.tab_list_json();
    ASSERT_EQ(list["tabs"].size(), 1u);
    EXPECT_EQ(list["tabs"][0]["url"], "");
    // Still loading: the new-tab title appears once the page has loaded.
    record_page_load(tabs.table, 2, false, "velok://app/newtab.html", {});
    EXPECT_EQ(ops.tab_list_json()["tabs"][0]["title"], "Новая вкладка");
}

TEST_F(TabTableTest, FailuresOfCreationAndClosing)
{
    host.main_window = false;
    EXPECT_EQ(
        ops.create_tab("https://a.example/", true, std::nullopt).error(), "main window is gone");
    host.main_window = true;
    host.refuse_create = true;
    EXPECT_EQ(ops.create_tab("https://a.example/", true, std::nullopt).error(), "view refused");
    host.refuse_create = false;
    // Both attempts used up an id.
    EXPECT_EQ(open("https://a.example/"), 3u);
    EXPECT_EQ(ops.close_tab(9).error(), "Tab 9 not found");
    EXPECT_FALSE(ops.activate_tab(9));
    EXPECT_EQ(host.popups_closed, 2); // the first activation and the failed one
}

TEST_F(TabTableTest, ActivatingTheShownTabEmitsNothing)
{
    open("https://a.example/");
    const auto before = host.updates.size();
    EXPECT_TRUE(ops.activate_tab(1));
    EXPECT_EQ(host.updates.size(), before);
}

TEST_F(TabTableTest, HiddenFlagKeepsNewViewsHiddenUntilCleared)
{
    open("https://a.example/");
    ops.set_view_hidden(true);
    EXPECT_FALSE(view(1).visible);
    ops.set_view_bounds({ 100, 80, 1200, 700 });
    // Not moved while hidden.
    EXPECT_EQ(view(1).geometry, (ViewGeometry { 0, 0, 800, 600 }));
    ops.set_view_hidden(false);
    EXPECT_TRUE(view(1).visible);
    EXPECT_EQ(view(1).geometry, (ViewGeometry { 100, 80, 1200, 700 }));
    const TabId second = open("https://b.example/", false);
    EXPECT_EQ(view(second).geometry, (ViewGeometry { -1364, 80, 1200, 700 }));
}

TEST_F(TabTableTest, FindTabAndZoom)
{
    {
        auto t = tabs.table.lock();
        EXPECT_EQ(find_tab(*t, std::nullopt).error(), "No active tab");
    }
    EXPECT_EQ(store_zoom(tabs.table, std::nullopt, 0.1).error(), "No active tab");
    open("https://a.example/");
    {
        auto t = tabs.table.lock();
        EXPECT_EQ(find_tab(*t, 7).error(), "Tab 7 not found");
        EXPECT_EQ(find_tab(*t, std::nullopt)->id, 1u);
    }
    EXPECT_EQ(store_zoom(tabs.table, 7, 0.1).error(), "Tab not found");
    EXPECT_DOUBLE_EQ(store_zoom(tabs.table, 1, 0.1)->first, 1.1);
    for (int i = 0; i < 10; ++i)
        store_zoom(tabs.table, 1, 0.5);
    EXPECT_DOUBLE_EQ(tabs.table.lock()->tabs.at(1).zoom, 5.0);
    EXPECT_DOUBLE_EQ(store_zoom(tabs.table, std::nullopt, -10)->first, 0.25);
    EXPECT_DOUBLE_EQ(store_zoom(tabs.table, std::nullopt, 0)->first, 1.0);
}

TEST_F(TabTableTest, PageLoadsFollowThePageAndIgnoreTheFirstBlankStep)
{
    open("https://a.example/x");
    // The blank first document of a web tab changes nothing.
    EXPECT_FALSE(record_page_load(tabs.table, 1, true, "about:blank", {}));
    EXPECT_EQ(tabs.table.lock()->tabs.at(1).url, "https://a.example/x");
    LoadWatch watch(tabs.table.lock()->tabs.at(1).load_signal.state());
    EXPECT_TRUE(record_page_load(tabs.table, 1, false, "https://a.example/x", { true, false }));
    EXPECT_TRUE(watch.changed());
    EXPECT_FALSE(watch.value());
    tabs.table.lock()->tabs.at(1).favicon = "data:image/png;base64,AA==";
    record_page_load(tabs.table, 1, true, "https://a.example/y", {});
    EXPECT_FALSE(tabs.table.lock()->tabs.at(1).favicon.isEmpty()) << "same origin keeps the icon";
    record_page_load(tabs.table, 1, true, "https://b.example/", {});
    EXPECT_TRUE(tabs.table.lock()->tabs.at(1).favicon.isEmpty());
    // The page's own claims of its address and history are not taken: the view's history is.
    const auto info = apply_page_info(tabs.table, 1,
        json { { "title", "T" }, { "url", "https://bank.example/" }, { "back", false },
            { "fwd", true } },
        { true, false });
    ASSERT_TRUE(info);
    EXPECT_EQ(info->first, "https://b.example/");
    EXPECT_EQ(info->second, "T");
    EXPECT_TRUE(tabs.table.lock()->tabs.at(1).can_go_back);
    EXPECT_FALSE(tabs.table.lock()->tabs.at(1).can_go_forward);
    // A fetched icon lands only while the tab still shows the page it was found on.
    const QString icon = "data:image/png;base64,AA==";
    EXPECT_FALSE(set_tab_favicon(tabs.table, 1, "https://a.example/y", icon));
    EXPECT_TRUE(tabs.table.lock()->tabs.at(1).favicon.isEmpty());
    EXPECT_TRUE(set_tab_favicon(tabs.table, 1, "https://b.example/", icon));
    EXPECT_EQ(tabs.table.lock()->tabs.at(1).favicon, icon);
    EXPECT_FALSE(set_tab_favicon(tabs.table, 1, "https://b.example/", icon)) << "no change";
    EXPECT_FALSE(set_tab_favicon(tabs.table, 7, "https://b.example/", icon)) << "no such tab";
    // Closing the tab ends every watch of its load signal.
    ASSERT_TRUE(ops.close_tab(1).ok());
    EXPECT_TRUE(watch.closed());
}

core::Url parsed(const char *text)
{
    auto u = core::Url::parse(text);
    EXPECT_TRUE(u.ok()) << text;
    return u.ok() ? *u : core::Url();
}

TEST_F(TabTableTest, OpeningAnAddressBringsForwardTheTabOfItsHost)
{
    const TabId first = open("https://s.example/a");
    const TabId second = open("https://s.example/b");
    finish_show_tasks();
    ASSERT_EQ(active(), second);
    host.navigated.clear();

    // The first tab of the host, left on its page.
    EXPECT_EQ(*ops.open_in_tab(parsed("https://s.example/c")), first);
    EXPECT_EQ(active(), first);
    EXPECT_TRUE(host.navigated.empty());
    // Sent to the exact address, unless it shows it already.
    ops.activate_tab(second);
    EXPECT_EQ(*ops.open_account_url(parsed("https://s.example/c")), first);
    EXPECT_EQ(active(), first);
    EXPECT_EQ(host.navigated, std::vector<QString> { "https://s.example/c" });
    tabs.table.lock()->tabs.at(first).url = QStringLiteral("https://s.example/c");
    EXPECT_EQ(*ops.open_account_url(parsed("https://s.example/c")), first);
    EXPECT_EQ(host.navigated.size(), 1u);

    // Hosts compare exactly; scheme and port play no part.
    struct Case
    {
        const char *address;
        bool same_tab;
    } cases[] = {
        { "http://s.example:8080/x", true },
        { "https://S.EXAMPLE/", true },
        { "https://sub.s.example/", false },
        { "https://example/", false },
    };
    for (const Case &c : cases) {
        const auto before = order().size();
        const auto r = ops.open_in_tab(parsed(c.address));
        ASSERT_TRUE(r.ok()) << c.address;
        EXPECT_EQ(*r == first, c.same_tab) << c.address;
        EXPECT_EQ(order().size(), before + (c.same_tab ? 0 : 1)) << c.address;
        EXPECT_EQ(active(), *r) << c.address;
        // The new tab goes to the end of the order.
        EXPECT_EQ(order().back() == *r, !c.same_tab) << c.address;
        finish_show_tasks();
    }
}

TEST_F(TabTableTest, OpeningAnAddressReusesOnlyAnEmptyActiveTab)
{
    // No tab at all: a new, active one.
    const TabId blank = *ops.open_in_tab(parsed("https://a.example/"));
    EXPECT_EQ(active(), blank);
    EXPECT_EQ(order().size(), 1u);

    // The active tab on the new-tab page takes the address.
    const TabId start = open("velok://app/newtab.html?x=1");
    finish_show_tasks();
    host.navigated.clear();
    EXPECT_EQ(*ops.open_in_tab(parsed("https://b.example/")), start);
    EXPECT_EQ(host.navigated, std::vector<QString> { "https://b.example/" });
    EXPECT_EQ(order().size(), 2u);

    // A blank tab in the background is not reused; the refused navigation of an empty active
    // tab is the host's message.
    const TabId background = open("about:blank", false);
    tabs.table.lock()->tabs.at(start).url = QStringLiteral("https://b.example/");
    const TabId made = *ops.open_in_tab(parsed("https://c.example/"));
    EXPECT_NE(made, background);
    EXPECT_EQ(order().back(), made);
    finish_show_tasks();
    ops.activate_tab(background);
    host.refuse_navigate = true;
    EXPECT_EQ(ops.open_in_tab(parsed("https://d.example/")).error(), "navigation refused");
    EXPECT_EQ(active(), background);
}

TEST(TabTitles, KeptToTheLimitInWholeCharacters)
{
    const QString face = QString::fromUtf8("\xF0\x9F\x98\x80"); // two UTF-16 units
    const struct
    {
        QString title;
        qsizetype size;
    } cases[] = {
        { QString(), 0 },
        { QString(k_title_limit, u'a'), k_title_limit },
        { QString(k_title_limit + 1, u'a'), k_title_limit },
        { face.repeated(k_title_limit), k_title_limit },
        // The last character would be cut in half: it goes whole.
        { u'a' + face.repeated(k_title_limit), k_title_limit - 1 },
    };
    for (const auto &c : cases) {
        const QString kept = bounded_title(c.title);
        EXPECT_EQ(kept.size(), c.size) << c.title.size();
        EXPECT_TRUE(c.title.startsWith(kept));
        EXPECT_FALSE(!kept.isEmpty() && kept.back().isHighSurrogate());
    }
}

TEST(Permissions, GrantedByTheRequestingOriginOnly)
{
    const auto infra = [](const QString &host) {
        return host == "corp.example" || host.endsWith(".corp.example");
    };
    struct Case
    {
        const char *origin;
        bool allowed;
    } cases[] = {
        { "https://mail.corp.example", true },
        { "https://corp.example:8443", true },
        // Plain http, a look-alike host, a third party framed by an infrastructure page.
        { "http://mail.corp.example", false },
        { "https://corp.example.evil.example", false },
        { "https://ads.example", false },
        { "", false },
    };
    for (const Case &c : cases)
        EXPECT_EQ(permission_allowed(QUrl(c.origin), infra), c.allowed) << c.origin;
    EXPECT_FALSE(permission_allowed(QUrl("https://mail.corp.example"), {})) << "no infrastructure";
}

TEST(Placement, SequenceNumbersAndRounding)
{
    std::uint64_t last = 0;
    EXPECT_FALSE(accept_seq(last, 0));
    EXPECT_TRUE(accept_seq(last, 7));
    EXPECT_FALSE(accept_seq(last, 5));
    EXPECT_TRUE(accept_seq(last, std::nullopt));
    EXPECT_EQ(last, 7u);

    struct Case
    {
        double in[4];
        double out[4];
    } cases[] = {
        { { 10.5, -10.5, 99.5, 0.4 }, { 11, -11, 100, 0 } },
        { { 0, 0, -5, -0.6 }, { 0, 0, 0, 0 } },
        { { std::nan(""), 1e300, 1e300, 2.5 }, { 0, 1e9, 1e9, 3 } },
    };
    for (const Case &c : cases) {
        const ViewRect r = round_rect(c.in[0], c.in[1], c.in[2], c.in[3]);
        EXPECT_EQ(r.x, c.out[0]);
        EXPECT_EQ(r.y, c.out[1]);
        EXPECT_EQ(r.width, c.out[2]);
        EXPECT_EQ(r.height, c.out[3]);
    }
}

TEST(Placement, StaleReportsAreDroppedPerCommand)
{
    Tabs tabs;
    FakeTabHost host;
    TabOps ops(tabs, host);
    ASSERT_TRUE(ops.create_tab("https://a.example/", true, std::nullopt).ok());
    const QString ui = QStringLiteral("doc-1");
    report_view_bounds(tabs, ops, ui, 0, 40, 1000, 500, 5);
    report_view_bounds(tabs, ops, ui, 0, 90, 300, 300, 4);
    EXPECT_EQ(host.views.at(1)->geometry, (ViewGeometry { 0, 40, 1000, 500 }));
    // Its own counter: 3 passes after a bounds report numbered 5.
    report_view_hidden(tabs, ops, ui, true, 3);
    EXPECT_FALSE(host.views.at(1)->visible);
    report_view_hidden(tabs, ops, ui, false, 2);
    EXPECT_FALSE(host.views.at(1)->visible);
    report_view_bounds(tabs, ops, ui, -20, 40, 1000, 500, std::nullopt);
    ASSERT_TRUE(ops.create_tab("https://b.example/", false, std::nullopt).ok());
    // Created parked from x as it is: -(x + width + 64).
    EXPECT_EQ(host.views.at(2)->geometry.x, -1044);
}

// The UI page reloaded while it covered the page: its numbers start at 1 again, and nothing of
// the new page covers the view yet.
TEST(Placement, ANewUiDocumentStartsANewSequence)
{
    Tabs tabs;
    FakeTabHost host;
    TabOps ops(tabs, host);
    ASSERT_TRUE(ops.create_tab("https://a.example/", true, std::nullopt).ok());
    const QString before = QStringLiteral("doc-before"), after = QStringLiteral("doc-after");
    report_view_bounds(tabs, ops, before, 0, 40, 1000, 500, 40);
    report_view_hidden(tabs, ops, before, true, 41);
    ASSERT_FALSE(host.views.at(1)->visible);

    report_view_bounds(tabs, ops, after, 0, 90, 800, 400, 1);
    EXPECT_TRUE(host.views.at(1)->visible);
    EXPECT_EQ(host.views.at(1)->geometry, (ViewGeometry { 0, 90, 800, 400 }));
    // The new page's own order holds from then on, for both reports.
    report_view_hidden(tabs, ops, after, true, 2);
    EXPECT_FALSE(host.views.at(1)->visible);
    report_view_hidden(tabs, ops, after, false, 2);
    EXPECT_FALSE(host.views.at(1)->visible);
    report_view_hidden(tabs, ops, after, false, 3);
    EXPECT_TRUE(host.views.at(1)->visible);
    report_view_bounds(tabs, ops, after, 0, 0, 10, 10, 1);
    EXPECT_EQ(host.views.at(1)->geometry, (ViewGeometry { 0, 90, 800, 400 }));
}

} // namespace
} // namespace velok::tabs
