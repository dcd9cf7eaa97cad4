/*
 * Starts the real program on temporary folders and judges it by its output, its page and the files
 * it leaves. One test follows a first start up to the shown window; the other two check that a
 * private window's folder goes away, at its own exit or, after a kill, at the next start. The
 * folder checks wait for "ui loaded", so they look at a program that is already up.
 */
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
    // The comma expression makes the evaluation yield true, since console.warn itself returns
    // undefined.
    ASSERT_TRUE(page.eval(QStringLiteral("console.warn('the start is over'), true")))
        << page.last_error();
    ASSERT_TRUE(app.wait_for_output(QStringLiteral("the start is over")))
        << app.output().toStdString();
    EXPECT_FALSE(app.output().contains(QStringLiteral("js: Uncaught")))
        << app.output().toStdString();
    EXPECT_EQ(app.stop(), 0);
    // Counted after the exit, so a second showing at any time of the run would make it 2.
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

TEST(Startup, PrivateFoldersOfKilledWindowsGoAtTheNextStart)
{
    TempFolder root;
    const QDir temp(root.path());
    // Links and plain files are listed as well as folders, because the decoys made below are of
    // these kinds and must be seen to survive.
    const auto private_folders = [&] {
        return temp.entryList({ QStringLiteral("velok-private-*") },
            QDir::Dirs | QDir::Files | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
    };
    AppProcess killed(root);
    killed.start({ QStringLiteral("--private") });
    ASSERT_TRUE(killed.wait_for_output(QStringLiteral("ui loaded")))
        << killed.output().toStdString();
    const QStringList of_killed = private_folders();
    ASSERT_EQ(of_killed.size(), 1);
    // Taken before the kill: the decoy names below carry this pid, so they look like leftovers of
    // the ended process.
    const qint64 dead_pid = killed.pid();
    killed.kill_hard();
    ASSERT_TRUE(temp.exists(of_killed.first())) << "a killed window leaves its folder";

    // What only looks like a folder of an ended window stays: a link to another folder, a file,
    // a name of another form.
    const QString dead = QString::number(dead_pid);
    root.write(QStringLiteral("elsewhere/keep.txt"), "not the program's");
    // The link leads to a real folder with a file in it; a removal that followed the link would
    // take keep.txt too, which is read again at the end.
    ASSERT_TRUE(QFile::link(root.file(QStringLiteral("elsewhere")),
        root.file(QStringLiteral("velok-private-%1-Lnk123").arg(dead))));
    root.write(QStringLiteral("velok-private-%1-File12").arg(dead), "a file");
    // Here the part after the pid has three characters, where the Lnk123 and File12 names have
    // six.
    root.write(QStringLiteral("velok-private-%1-abc/keep.txt").arg(dead), "another form");

    AppProcess live(root);
    live.start({ QStringLiteral("--private") });
    ASSERT_TRUE(live.wait_for_output(QStringLiteral("ui loaded"))) << live.output().toStdString();
    // The closing dash keeps pid 12 from matching a folder of pid 123.
    const QString prefix_live = QStringLiteral("velok-private-%1-").arg(live.pid());

    // A normal start does the clearing while the private window still runs; it is stopped before
    // the folders are listed, so its work is over by then.
    AppProcess next(root);
    next.start();
    ASSERT_TRUE(next.wait_for_output(QStringLiteral("ui loaded"))) << next.output().toStdString();
    EXPECT_EQ(next.stop(), 0);

    QStringList left = private_folders();
    EXPECT_FALSE(left.contains(of_killed.first())) << left.join(u' ').toStdString();
    EXPECT_EQ(left.filter(prefix_live).size(), 1) << "a running window keeps its folder";
    EXPECT_TRUE(left.contains(QStringLiteral("velok-private-%1-Lnk123").arg(dead)));
    EXPECT_TRUE(left.contains(QStringLiteral("velok-private-%1-File12").arg(dead)));
    EXPECT_TRUE(left.contains(QStringLiteral("velok-private-%1-abc").arg(dead)));
    EXPECT_EQ(root.read(QStringLiteral("elsewhere/keep.txt")), "not the program's");
    const QString log = QString::fromUtf8(root.read("local/Velok App/logs/vault.log"));
    // The folder's full name ties the line to the killed window, and the count of 1 rules out a
    // second removal message for it.
    EXPECT_EQ(log.count(of_killed.first()
                  + QStringLiteral(": private folder of an ended window removed")),
        1)
        << log.toStdString();

    // The surviving window must still remove its own folder when it stops.
    EXPECT_EQ(live.stop(), 0);
    EXPECT_TRUE(private_folders().filter(prefix_live).isEmpty());
}
