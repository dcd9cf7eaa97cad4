#include <QDir>

#include <csignal>
#include <gtest/gtest.h>
#include <sys/resource.h>

#include "core/files.h"
#include "support/temp_folder.h"

using namespace velok;
using velok::test::TempFolder;

TEST(AtomicWrite, WritesWholeFileAndCreatesFolders)
{
    TempFolder t;
    ASSERT_TRUE(core::write_file_atomic(t.file("a/b/c.json"), "{}").ok());
    EXPECT_EQ(t.read("a/b/c.json"), "{}");
    ASSERT_TRUE(core::write_file_atomic(t.file("a/b/c.json"), "[1]").ok());
    EXPECT_EQ(t.read("a/b/c.json"), "[1]");
}

TEST(AtomicWrite, FailingWriteKeepsTheOldFile)
{
    TempFolder t;
    t.write("f.json", "old");
    // A file-size limit makes the write fail even for root.
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit old {};
    getrlimit(RLIMIT_FSIZE, &old);
    rlimit small = old;
    small.rlim_cur = 16;
    setrlimit(RLIMIT_FSIZE, &small);
    auto r = core::write_file_atomic(t.file("f.json"), QByteArray(4096, 'x'));
    setrlimit(RLIMIT_FSIZE, &old);
    EXPECT_FALSE(r.ok());
    EXPECT_EQ(t.read("f.json"), "old");
    EXPECT_EQ(QDir(t.path()).entryList(QDir::Files), QStringList { "f.json" });
}

TEST(AtomicWrite, FolderThatCannotBeMadeFails)
{
    TempFolder t;
    t.write("file", "x");
    EXPECT_FALSE(core::write_file_atomic(t.file("file/inner.json"), "{}").ok());
}
