// The files of a data folder on a file system that makes no hard links (vfat, exFAT): this
// program's link(2) refuses as vfat's does (support/no_hard_links.cpp).
#include <QElapsedTimer>
#include <QFile>

#include <chrono>
#include <gtest/gtest.h>
#include <memory>
#include <thread>

#include "core/create_once_checks.h"
#include "core/files.h"
#include "support/no_hard_links.h"
#include "support/stopped_holder.h"
#include "support/temp_folder.h"

using namespace velok;
using velok::test::TempFolder;

TEST(CreateOnceWithoutHardLinks, TheFirstWriterWinsAndTheOthersFindItsFileComplete)
{
    TempFolder t;
    test::expect_created_once(t);
    EXPECT_GT(test::refused_links(), 0) << "link(2) was asked, and refused";
}

TEST(CreateOnceWithoutHardLinks, AFileStillBeingWrittenIsWaitedFor)
{
    // Another process writes the file at its name with the folder's lock held, as this one
    // would: a call that finds the name taken returns once that file is whole.
    TempFolder t;
    const QString path = t.file("key");
    auto writer = std::make_unique<core::FolderLock>(t.path());
    ASSERT_TRUE(writer->status().ok());
    t.write("key", "the first half");
    QElapsedTimer clock;
    clock.start();
    std::thread rest([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::Append));
        f.write(" and the second");
        f.close();
        writer.reset();
    });
    const auto made = core::create_file_once(path, "another key");
    const auto there = core::read_file(path);
    const qint64 waited = clock.elapsed();
    rest.join();
    ASSERT_TRUE(made.ok()) << made.error();
    EXPECT_FALSE(*made);
    EXPECT_EQ(there, "the first half and the second");
    EXPECT_GE(waited, 300);
}

TEST(CreateOnceWithoutHardLinks, AFolderHeldByAStoppedProcessMakesNothing)
{
    TempFolder t;
    test::StoppedHolder stopped(t.path());
    ASSERT_TRUE(stopped.holding());
    const auto made = core::create_file_once(t.file("key"), "key");
    ASSERT_FALSE(made.ok());
    EXPECT_EQ(made.error(),
        "cannot create the file: another process of the program holds the folder and does not "
        "let go");
    EXPECT_FALSE(core::is_there(t.file("key")));
    stopped.let_go();
    const auto later = core::create_file_once(t.file("key"), "key");
    ASSERT_TRUE(later.ok()) << later.error();
    EXPECT_TRUE(*later);
}
