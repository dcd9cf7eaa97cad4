#include <QDir>
#include <QFileInfo>

#include <gtest/gtest.h>

#include "e2e/app_process.h"
#include "e2e/page_driver.h"

using namespace velok::test;

TEST(Startup, FreshDataFolderUiPageAndFallbackShow)
{
    TempFolder root;
    AppProcess app(root);
    app.debug_on();
    app.start();
    ASSERT_TRUE(app.wait_for_output(QStringLiteral("ui loaded velok://app/index.html true")))
        << app.output().toStdString();
    for (const char *sub : { "secure", "settings", "chat", "history", "avatars" })
        EXPECT_TRUE(QFileInfo(root.file(QStringLiteral("data/") + QLatin1String(sub))).isDir())
            << sub;
    EXPECT_TRUE(QFileInfo(root.file("local/Velok App/logs")).isDir());
    // The page's ui_ready or the 4 s fallback shows the window, exactly once.
    ASSERT_TRUE(app.wait_for_output(QStringLiteral("main window shown"), 15000))
        << app.output().toStdString();
    // The page's modules ran to their start without an uncaught error: its last step on a fresh
    // folder shows the welcome, and a line the page writes after that comes after any error
    // its start wrote.
    PageDriver page;
    ASSERT_TRUE(page.connect(app.debug_port(), QStringLiteral("velok://app/index.html")))
        << page.last_error();
    ASSERT_TRUE(page.wait_for(QStringLiteral("!document.querySelector('#welcome').hidden")))
        << page.last_error();
    ASSERT_TRUE(page.eval(QStringLiteral("console.warn('the start is over'), true")))
        << page.last_error();
    ASSERT_TRUE(app.wait_for_output(QStringLiteral("the start is over")))
        << app.output().toStdString();
    EXPECT_FALSE(app.output().contains(QStringLiteral("js: Uncaught")))
        << app.output().toStdString();
    EXPECT_EQ(app.stop(), 0);
    EXPECT_EQ(app.output().count(QStringLiteral("main window shown")), 1);
}

TEST(Startup, PrivateWindowRemovesItsFolderAtExit)
{
    TempFolder root;
    AppProcess app(root);
    app.start({ QStringLiteral("--private") });
    ASSERT_TRUE(app.wait_for_output(QStringLiteral("ui loaded"))) << app.output().toStdString();
    const QStringList during
        = QDir(root.path()).entryList({ QStringLiteral("velok-private-*") }, QDir::Dirs);
    EXPECT_EQ(during.size(), 1);
    EXPECT_EQ(app.stop(), 0);
    EXPECT_TRUE(
        QDir(root.path()).entryList({ QStringLiteral("velok-private-*") }, QDir::Dirs).isEmpty());
}
