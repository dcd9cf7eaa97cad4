#include <QDir>

#include <gtest/gtest.h>

#include "e2e/app_process.h"

using namespace velok::test;

// A second normal launch of the same data folder hands its window to the running process and
// ends; it never opens the folder's stores or browser profile itself.
TEST(SingleInstance, SecondLaunchHandsOverAndPrivateRunsBeside)
{
    TempFolder root;
    AppProcess first(root);
    first.start();
    ASSERT_TRUE(first.wait_for_output(QStringLiteral("ui loaded"))) << first.output().toStdString();

    AppProcess second(root);
    second.start();
    EXPECT_EQ(second.wait_exit(20000), 0) << second.output().toStdString();
    EXPECT_TRUE(second.output().contains(QStringLiteral("handed the new window")))
        << second.output().toStdString();
    EXPECT_FALSE(second.output().contains(QStringLiteral("ui loaded")));
    EXPECT_TRUE(first.wait_for_output(QStringLiteral("request from a new launch: new-window")))
        << first.output().toStdString();

    // A private window is a process of its own, off the record, with its own folder.
    AppProcess priv(root);
    priv.start({ QStringLiteral("--private") });
    ASSERT_TRUE(priv.wait_for_output(QStringLiteral("ui loaded"))) << priv.output().toStdString();
    EXPECT_FALSE(priv.output().contains(QStringLiteral("handed")));
    EXPECT_EQ(priv.stop(), 0);

    EXPECT_EQ(first.stop(), 0);

    // With the first process gone, the folder is free again: the next launch runs itself.
    AppProcess third(root);
    third.start();
    ASSERT_TRUE(third.wait_for_output(QStringLiteral("ui loaded"))) << third.output().toStdString();
    EXPECT_FALSE(third.output().contains(QStringLiteral("handed")));
    EXPECT_EQ(third.stop(), 0);
}
