#include <gtest/gtest.h>
#include <set>

#include "fake_tab_host.h"
#include "tabs/tab_table.h"

namespace velok::tabs {
namespace {

using test::FakeTabHost;

// Two windows of one run: each its own set and host, the numbers from one counter.
class WindowTabsTest : public ::testing::Test
{
protected:
    std::shared_ptr<std::atomic<TabId>> ids = std::make_shared<std::atomic<TabId>>(1);
    Tabs first;
    Tabs second;
    FakeTabHost first_host;
    FakeTabHost second_host;
    TabOps first_ops { first, first_host };
    TabOps second_ops { second, second_host };

    void SetUp() override
    {
        first.shared_ids = ids;
        second.shared_ids = ids;
    }
    static TabId open(TabOps &ops, const char *url, bool activate = true)
    {
        auto r = ops.create_tab(QString::fromUtf8(url), activate, std::nullopt);
        EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error());
        return r.ok() ? *r : 0;
    }
};

TEST_F(WindowTabsTest, NumbersAreUniqueAcrossWindowsAndEachWindowListsOnlyItsOwn)
{
    const TabId a = open(first_ops, "https://a.example/");
    const TabId b = open(second_ops, "https://b.example/");
    const TabId c = open(first_ops, "https://c.example/");
    EXPECT_EQ(std::set<TabId>({ a, b, c }).size(), 3u);
    EXPECT_EQ(second_host.views.at(b)->label, QStringLiteral("tab-%1").arg(b));

    EXPECT_EQ(first.table.lock()->order, (std::vector<TabId> { a, c }));
    EXPECT_EQ(second.table.lock()->order, (std::vector<TabId> { b }));
    // Each window's list reaches that window's host only, with its own active tab.
    const json list = first_ops.tab_list_json();
    ASSERT_EQ(list["tabs"].size(), 2u);
    EXPECT_EQ(list["activeId"], c);
    EXPECT_EQ(second_host.updates.back()["tabs"].size(), 1u);
    EXPECT_EQ(second_host.updates.back()["activeId"], b);
    // A number of the other window is not this window's tab.
    EXPECT_FALSE(second_ops.activate_tab(a));
    EXPECT_FALSE(second_ops.close_tab(c).ok());
    EXPECT_EQ(first.table.lock()->tabs.size(), 2u);
}

TEST_F(WindowTabsTest, ActivatingAndClosingInOneWindowLeavesTheOtherAlone)
{
    const TabId a = open(first_ops, "https://a.example/");
    const TabId b = open(first_ops, "https://b.example/", false);
    const TabId c = open(second_ops, "https://c.example/");
    ASSERT_TRUE(first_ops.activate_tab(b));
    EXPECT_EQ(first.table.lock()->active, b);
    EXPECT_EQ(second.table.lock()->active, c);
    EXPECT_EQ(second.table.lock()->shown, c);

    // The second window's last tab closes: a new tab follows there, and only there.
    ASSERT_TRUE(second_ops.close_tab(c).ok());
    EXPECT_EQ(second.table.lock()->order.size(), 1u);
    EXPECT_EQ(first.table.lock()->order, (std::vector<TabId> { a, b }));
    EXPECT_EQ(first_host.closed_tabs, std::vector<TabId> {});
}

TEST_F(WindowTabsTest, ClosingAWindowClosesAllItsTabsAndOpensNone)
{
    const TabId a = open(first_ops, "https://a.example/");
    const TabId b = open(second_ops, "https://b.example/");
    const TabId c = open(second_ops, "https://c.example/", false);
    const std::size_t views_before = second_host.views.size();

    second_ops.close_all();
    {
        auto t = second.table.lock();
        EXPECT_TRUE(t->tabs.empty());
        EXPECT_TRUE(t->order.empty());
        EXPECT_FALSE(t->active);
        EXPECT_FALSE(t->shown);
    }
    EXPECT_TRUE(second_host.views.at(b)->closed);
    EXPECT_TRUE(second_host.views.at(c)->closed);
    EXPECT_EQ(second_host.closed_tabs, (std::vector<TabId> { b, c }));
    EXPECT_EQ(second_host.views.size(), views_before); // no new tab after the last
    // The first window's tab is untouched and its number is not given again.
    EXPECT_FALSE(first_host.views.at(a)->closed);
    EXPECT_EQ(first.table.lock()->active, a);
    EXPECT_GT(open(first_ops, "https://d.example/"), c);
}

TEST(WindowTabs, ALoneTableNumbersItsTabsItself)
{
    Tabs lone;
    FakeTabHost host;
    TabOps ops(lone, host);
    ASSERT_TRUE(ops.create_tab(QStringLiteral("https://a.example/"), true, std::nullopt).ok());
    EXPECT_EQ(lone.table.lock()->next_id, 2u);
    ops.close_all();
    EXPECT_TRUE(lone.table.lock()->tabs.empty());
    EXPECT_EQ(host.closed_tabs, std::vector<TabId> { 1 });
}

} // namespace
} // namespace velok::tabs
