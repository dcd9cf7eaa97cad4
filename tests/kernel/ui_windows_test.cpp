/*
 * Checks the pairing of window labels with the labels of their UI views, and the list of open
 * windows that remembers the current one. The first test sends labels through ui_label_of and,
 * where a UI label comes out, back through window_of_ui. The second drives a single UiWindows
 * through one long sequence, so its expectations rest on the calls before them and the steps
 * cannot be reordered freely.
 */
#include <gtest/gtest.h>

#include "kernel/ui_windows.h"

namespace velok::kernel {
namespace {

TEST(UiWindowLabels, WindowAndUiLabelsPairUpBothWays)
{
    struct Case
    {
        const char *window;
        const char *ui; // empty: not a window with a UI
    } cases[] = {
        { "main", "ui" },
        { "window-2", "ui-2" },
        { "window-17", "ui-17" },
        { "window-1", "" }, // the first window is "main"
        { "window-0", "" },
        { "window-02", "" },
        { "window-", "" },
        { "window-2a", "" },
        { "account", "" },
        { "", "" },
    };
    for (const Case &c : cases) {
        const QString window = QString::fromLatin1(c.window);
        const QString ui = QString::fromLatin1(c.ui);
        EXPECT_EQ(ui_label_of(window), ui) << c.window;
        if (!ui.isEmpty()) {
            EXPECT_EQ(window_of_ui(ui), window) << c.ui;
            EXPECT_TRUE(is_ui_label(ui)) << c.ui;
        }
    }
    for (const char *other : { "ui-", "ui-1", "ui-x", "ui2", "popup-2", "tab-2", "account" })
        EXPECT_FALSE(is_ui_label(QString::fromLatin1(other))) << other;
}

TEST(UiWindowList, CurrentFollowsTheUserAndFallsBackWhenItsWindowCloses)
{
    UiWindows windows;
    EXPECT_EQ(windows.windows(), QStringList { "main" });
    EXPECT_EQ(windows.current(), "main");
    // The number moves on with each next_label call, not with add: both labels are taken before
    // either window is added, and they still differ.
    const QString second = windows.next_label();
    const QString third = windows.next_label();
    EXPECT_EQ(second, "window-2");
    EXPECT_EQ(third, "window-3");
    windows.add(second);
    windows.add(third);
    windows.add(second); // once only
    windows.add(QStringLiteral("account")); // no UI of its own
    EXPECT_EQ(windows.windows(), (QStringList { "main", "window-2", "window-3" }));
    EXPECT_EQ(windows.ui_labels(), (QStringList { "ui", "ui-2", "ui-3" }));

    windows.set_current(second);
    EXPECT_EQ(windows.current(), second);
    windows.set_current(QStringLiteral("window-9")); // not open: ignored
    EXPECT_EQ(windows.current(), second);
    windows.remove(second);
    EXPECT_EQ(windows.current(), third); // the latest opened of those left
    windows.remove(QStringLiteral("main"));
    EXPECT_EQ(windows.ui_labels(), QStringList { "ui-3" });
    // A closed window's label is never handed out again.
    EXPECT_EQ(windows.next_label(), "window-4");
    // This closes the last open window. "main" was removed above, so the "main" that current()
    // then gives is a fallback label, not an entry of the list.
    windows.remove(third);
    EXPECT_EQ(windows.current(), "main");
}

} // namespace
} // namespace velok::kernel
