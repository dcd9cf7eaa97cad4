#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QSet>

#include <atomic>
#include <csignal>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <thread>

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

TEST(ReadFile, TakesOnlyARegularFileOfItsOwn)
{
    TempFolder t;
    t.write("target", "secret of another file");
    ASSERT_TRUE(QFile::link(t.file("target"), t.file("link")));
    ASSERT_EQ(::mkfifo(QFile::encodeName(t.file("fifo")).constData(), 0600), 0);
    t.write("big", QByteArray(100, 'x'));
    EXPECT_FALSE(core::read_file(t.file("link"))) << "never through a symbolic link";
    EXPECT_FALSE(core::read_file(t.file("fifo"))) << "a FIFO neither blocks nor reads";
    EXPECT_FALSE(core::read_file(t.file("missing")));
    EXPECT_FALSE(core::read_file(t.path())) << "a folder";
    EXPECT_FALSE(core::read_file(t.file("big"), 99));
    EXPECT_EQ(core::read_file(t.file("big"), 100), QByteArray(100, 'x'));
    EXPECT_EQ(core::read_file(t.file("target")), "secret of another file");
}

TEST(AtomicWrite, LinkInThePlaceOfTheFileIsReplacedNotFollowed)
{
    TempFolder t;
    t.write("target", "keep");
    ASSERT_TRUE(QFile::link(t.file("target"), t.file("f.json")));
    ASSERT_TRUE(core::write_file_atomic(t.file("f.json"), "new").ok());
    EXPECT_EQ(t.read("target"), "keep");
    EXPECT_FALSE(QFileInfo(t.file("f.json")).isSymLink());
    EXPECT_EQ(t.read("f.json"), "new");
    // A log line is not appended through one either.
    ASSERT_TRUE(QFile::link(t.file("target"), t.file("x.log")));
    core::append_to_file(t.file("x.log"), "line\n");
    EXPECT_EQ(t.read("target"), "keep");
    core::append_to_file(t.file("y.log"), "line\n");
    EXPECT_EQ(t.read("y.log"), "line\n");
    EXPECT_EQ(QFileInfo(t.file("y.log")).permissions() & (QFile::ReadGroup | QFile::ReadOther), 0);
}

TEST(StaleTemporaries, LeftoversOfEndedWritersGoHoweverNewAndLiveWritesStay)
{
    TempFolder t;
    const auto age = [&](const char *name, int seconds) {
        const QString p = t.write(name, "x");
        QFile f(p);
        ASSERT_TRUE(f.open(QIODevice::ReadWrite));
        ASSERT_TRUE(f.setFileTime(
            QDateTime::currentDateTime().addSecs(-seconds), QFileDevice::FileModificationTime));
    };
    age("llm-key.tmp-Ab3dE9", 3600); // a crash's leftover, sealed key inside
    age("passwords.json.tmp-x1Y2z3", 0); // a kill a moment ago
    age("notes.tmp-abc", 3600); // not one of ours: six characters follow the dash
    age("settings.json", 3600);
    age("settings.json.bad", 3600);
    // Another process is writing this one right now: it holds the file's lock.
    age("visits.json.tmp-q9W8e7", 0);
    QProcess writer;
    writer.start(QStringLiteral("flock"),
        { QStringLiteral("-o"), t.file("visits.json.tmp-q9W8e7"), QStringLiteral("sh"),
            QStringLiteral("-c"), QStringLiteral("echo locked; sleep 30") });
    ASSERT_TRUE(writer.waitForReadyRead(5000)) << "needs flock(1) of util-linux";

    const QStringList removed = core::remove_stale_temporaries(t.path());
    EXPECT_EQ(QSet<QString>(removed.begin(), removed.end()),
        (QSet<QString> { "llm-key.tmp-Ab3dE9", "passwords.json.tmp-x1Y2z3" }));
    QStringList left = QDir(t.path()).entryList(QDir::Files);
    left.sort();
    EXPECT_EQ(left,
        (QStringList {
            "notes.tmp-abc", "settings.json", "settings.json.bad", "visits.json.tmp-q9W8e7" }));

    // Once its writer is gone, the next clean-up takes it.
    writer.kill();
    writer.waitForFinished();
    EXPECT_EQ(core::remove_stale_temporaries(t.path()), QStringList { "visits.json.tmp-q9W8e7" });
}

TEST(StaleTemporaries, AWriteUnderWayIsNeverTakenByAConcurrentCleanUp)
{
    TempFolder t;
    std::atomic<bool> done { false };
    std::atomic<int> failed { 0 };
    std::thread writer([&] {
        for (int i = 0; i < 300; ++i)
            if (!core::write_file_atomic(t.file("settings.json"), QByteArray(4096, 'a' + i % 26)))
                ++failed;
        done = true;
    });
    while (!done)
        core::remove_stale_temporaries(t.path());
    writer.join();
    EXPECT_EQ(failed.load(), 0);
    EXPECT_EQ(QDir(t.path()).entryList(QDir::Files), QStringList { "settings.json" });
}
