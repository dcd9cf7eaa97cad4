/*
 * Exercises the file helpers on real temporary folders: whole-file writes, guarded reads, clean-up
 * of leftover temporaries, moving damaged files aside and the folder lock. Writes and clean-up
 * meet through a lock on the temporary file, which tells a live write from a leftover. Two tests
 * set threads or processes against each other, so they first wait for a sign that the other side
 * holds its lock. The create-once checks come from a shared header, and the limits, links and
 * FIFOs used here need a POSIX system.
 */
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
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
#include <unistd.h>
#include <vector>

#include "core/create_once_checks.h"
#include "core/files.h"
#include "support/stopped_holder.h"
#include "support/temp_folder.h"

using namespace velok;
using velok::test::TempFolder;

TEST(AtomicWrite, WritesWholeFileAndCreatesFolders)
{
    TempFolder t;
    ASSERT_TRUE(core::write_file_atomic(t.file("a/b/c.json"), "{}").ok());
    EXPECT_EQ(t.read("a/b/c.json"), "{}");
    // The second write goes over an existing file and must replace all of it.
    ASSERT_TRUE(core::write_file_atomic(t.file("a/b/c.json"), "[1]").ok());
    EXPECT_EQ(t.read("a/b/c.json"), "[1]");
}

TEST(AtomicWrite, FailingWriteKeepsTheOldFile)
{
    TempFolder t;
    t.write("f.json", "old");
    // A file-size limit makes the write fail even for root.
    std::signal(SIGXFSZ, SIG_IGN);
    // With SIGXFSZ ignored, a write past the limit returns an error. By default the signal would
    // end the whole test program.
    rlimit old {};
    getrlimit(RLIMIT_FSIZE, &old);
    // Only the soft limit is lowered. The hard limit stays, so the process may raise the soft one
    // again without privileges.
    rlimit small = old;
    small.rlim_cur = 16;
    setrlimit(RLIMIT_FSIZE, &small);
    auto r = core::write_file_atomic(t.file("f.json"), QByteArray(4096, 'x'));
    // The limit holds for the whole process, so it is put back before any check can print or leave
    // the test.
    setrlimit(RLIMIT_FSIZE, &old);
    EXPECT_FALSE(r.ok());
    EXPECT_EQ(t.read("f.json"), "old");
    // The failed attempt leaves nothing of its own beside the old file.
    EXPECT_EQ(QDir(t.path()).entryList(QDir::Files), QStringList { "f.json" });
}

TEST(AtomicWrite, FolderThatCannotBeMadeFails)
{
    TempFolder t;
    // A regular file stands where the path needs a folder, so creating the folder fails, for root
    // too.
    t.write("file", "x");
    EXPECT_FALSE(core::write_file_atomic(t.file("file/inner.json"), "{}").ok());
}

TEST(ReadFile, TakesOnlyARegularFileOfItsOwn)
{
    TempFolder t;
    t.write("target", "secret of another file");
    ASSERT_TRUE(QFile::link(t.file("target"), t.file("link")));
    // This FIFO has no writer, so a plain blocking open for reading would hang the test here.
    ASSERT_EQ(::mkfifo(QFile::encodeName(t.file("fifo")).constData(), 0600), 0);
    t.write("big", QByteArray(100, 'x'));
    EXPECT_FALSE(core::read_file(t.file("link"))) << "never through a symbolic link";
    EXPECT_FALSE(core::read_file(t.file("fifo"))) << "a FIFO neither blocks nor reads";
    EXPECT_FALSE(core::read_file(t.file("missing")));
    EXPECT_FALSE(core::read_file(t.path())) << "a folder";
    // The second argument is the largest size accepted. A file of 100 bytes is refused at 99, not
    // cut, and read whole at 100.
    EXPECT_FALSE(core::read_file(t.file("big"), 99));
    EXPECT_EQ(core::read_file(t.file("big"), 100), QByteArray(100, 'x'));
    // The target reads well under its own name, so the refusal above was due to the link.
    EXPECT_EQ(core::read_file(t.file("target")), "secret of another file");
}

TEST(AtomicWrite, LinkInThePlaceOfTheFileIsReplacedNotFollowed)
{
    TempFolder t;
    t.write("target", "keep");
    ASSERT_TRUE(QFile::link(t.file("target"), t.file("f.json")));
    ASSERT_TRUE(core::write_file_atomic(t.file("f.json"), "new").ok());
    // Had the write followed the link, the new text would have landed in the target.
    EXPECT_EQ(t.read("target"), "keep");
    EXPECT_FALSE(QFileInfo(t.file("f.json")).isSymLink());
    EXPECT_EQ(t.read("f.json"), "new");
    // A log line is not appended through one either.
    ASSERT_TRUE(QFile::link(t.file("target"), t.file("x.log")));
    core::append_to_file(t.file("x.log"), "line\n");
    EXPECT_EQ(t.read("target"), "keep");
    // With no file of that name yet, appending creates one, and neither the group nor others may
    // read it.
    core::append_to_file(t.file("y.log"), "line\n");
    EXPECT_EQ(t.read("y.log"), "line\n");
    EXPECT_EQ(QFileInfo(t.file("y.log")).permissions() & (QFile::ReadGroup | QFile::ReadOther), 0);
}

TEST(StaleTemporaries, LeftoversOfEndedWritersGoHoweverNewAndLiveWritesStay)
{
    TempFolder t;
    // Makes a file and sets its modification time back by the given seconds, so that old and
    // brand-new leftovers stand side by side.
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
    // With -o, flock does not pass the locked descriptor on to the shell. The lock then belongs to
    // the flock process alone, and killing that process frees it even if the sleep lives on.
    writer.start(QStringLiteral("flock"),
        { QStringLiteral("-o"), t.file("visits.json.tmp-q9W8e7"), QStringLiteral("sh"),
            QStringLiteral("-c"), QStringLiteral("echo locked; sleep 30") });
    // The word is printed only once the lock is held. Cleaning up earlier could take the file
    // before it is protected.
    ASSERT_TRUE(writer.waitForReadyRead(5000)) << "needs flock(1) of util-linux";

    const QStringList removed = core::remove_stale_temporaries(t.path());
    // Compared as sets, since the order of the removed names does not matter.
    EXPECT_EQ(QSet<QString>(removed.begin(), removed.end()),
        (QSet<QString> { "llm-key.tmp-Ab3dE9", "passwords.json.tmp-x1Y2z3" }));
    QStringList left = QDir(t.path()).entryList(QDir::Files);
    left.sort();
    EXPECT_EQ(left,
        (QStringList {
            "notes.tmp-abc", "settings.json", "settings.json.bad", "visits.json.tmp-q9W8e7" }));

    // Once its writer is gone, the next clean-up takes it.
    writer.kill();
    // The lock goes when the process has ended, so the second clean-up must wait for that.
    writer.waitForFinished();
    EXPECT_EQ(core::remove_stale_temporaries(t.path()), QStringList { "visits.json.tmp-q9W8e7" });
}

TEST(StaleTemporaries, AWriteUnderWayIsNeverTakenByAConcurrentCleanUp)
{
    TempFolder t;
    std::atomic<bool> done { false };
    std::atomic<int> failed { 0 };
    std::thread writer([&] {
        // Many short writes give the clean-up loop below many chances to meet a temporary that is
        // just being written.
        for (int i = 0; i < 300; ++i)
            if (!core::write_file_atomic(t.file("settings.json"), QByteArray(4096, 'a' + i % 26)))
                ++failed;
        done = true;
    });
    // Clean-up runs without a pause until the last write is over, so the two overlap throughout.
    while (!done)
        core::remove_stale_temporaries(t.path());
    writer.join();
    // A live temporary taken away would show up here as a failed write.
    EXPECT_EQ(failed.load(), 0);
    EXPECT_EQ(QDir(t.path()).entryList(QDir::Files), QStringList { "settings.json" });
}

TEST(MoveAside, TakesTheFirstFreeNameAndNeverReplacesACopy)
{
    struct Case
    {
        const char *what;
        // A name with a slash makes a folder: "f.json.bad/inside" occupies f.json.bad. With
        // f.json.bad.1 also in use, the first free name is f.json.bad.2.
        QStringList taken; // names beside the file already in use
        const char *expected;
    } cases[] = {
        { "nothing kept yet", {}, "f.json.bad" },
        { "one copy kept", { "f.json.bad" }, "f.json.bad.1" },
        { "a gap is filled", { "f.json.bad", "f.json.bad.2" }, "f.json.bad.1" },
        { "a folder in the way", { "f.json.bad/inside", "f.json.bad.1" }, "f.json.bad.2" },
    };
    for (const Case &c : cases) {
        TempFolder t;
        // Each kept file holds its own name as content, so a copy that was overwritten or swapped
        // is noticed below.
        for (const QString &name : c.taken)
            t.write(name, "kept " + name.toUtf8());
        t.write("f.json", "damaged");
        const auto moved = core::move_aside(t.file("f.json"));
        ASSERT_TRUE(moved.ok()) << c.what << ": " << moved.error();
        EXPECT_EQ(*moved, t.file(c.expected)) << c.what;
        EXPECT_EQ(t.read(c.expected), "damaged") << c.what;
        EXPECT_FALSE(t.exists("f.json")) << c.what;
        for (const QString &name : c.taken)
            EXPECT_EQ(t.read(name), "kept " + name.toUtf8())
                << c.what << ": " << name.toStdString();
    }
}

TEST(MoveAside, MovesLinksAndFoldersAsTheyAreAndRemovesNothingWhenItCannot)
{
    TempFolder t;
    t.write("target", "elsewhere");
    // The link itself has to move. Following it would carry off or change the target.
    ASSERT_EQ(::symlink(QFile::encodeName(t.file("target")).constData(),
                  QFile::encodeName(t.file("link.json")).constData()),
        0);
    const auto link = core::move_aside(t.file("link.json"));
    ASSERT_TRUE(link.ok()) << link.error();
    EXPECT_TRUE(QFileInfo(*link).isSymLink());
    EXPECT_EQ(t.read("target"), "elsewhere");

    t.write("dir.json/inner", "x");
    const auto dir = core::move_aside(t.file("dir.json"));
    ASSERT_TRUE(dir.ok()) << dir.error();
    EXPECT_EQ(t.read("dir.json.bad/inner"), "x");

    // A name so long that no copy's name fits: the move fails, and the file stays whole.
    const QString longest = QString(252, 'n');
    t.write(longest, "the only copy");
    const auto failed = core::move_aside(t.file(longest));
    EXPECT_FALSE(failed.ok());
    EXPECT_EQ(t.read(longest), "the only copy");
    EXPECT_EQ(QDir(t.path()).entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot),
        (QStringList { "dir.json.bad", "link.json.bad", longest, "target" }))
        << "nothing made, nothing removed";
}

TEST(CreateOnce, TheFirstWriterWinsAndTheOthersFindItsFileComplete)
{
    TempFolder t;
    // Needs a fresh folder, because the checks create "secure/key" and "raced" themselves and
    // count who made them.
    test::expect_created_once(t);
}

TEST(FolderLock, AnotherProcessThatKeepsTheFolderIsWaitedForOnlySoLong)
{
    TempFolder t;
    using std::chrono::milliseconds;
    QElapsedTimer clock;
    {
        test::StoppedHolder stopped(t.path());
        ASSERT_TRUE(stopped.holding());
        // Started only after the other process is known to hold the folder, so the time measured
        // is the lock's own wait.
        clock.start();
        const core::FolderLock lock(t.path());
        const auto waited = milliseconds(clock.elapsed());
        ASSERT_FALSE(lock.status().ok());
        EXPECT_EQ(lock.status().error(),
            "another process of the program holds the folder and does not let go");
        // The lock must use up its full wait before it gives up. The two seconds on top are slack
        // for a busy machine.
        EXPECT_GE(waited, core::FolderLock::k_wait);
        EXPECT_LT(waited, core::FolderLock::k_wait + milliseconds(2000));
    }

    // One that lets go during the wait is waited for, and the folder is then held.
    test::StoppedHolder pausing(t.path());
    ASSERT_TRUE(pausing.holding());
    // Restarted before the thread exists, so its 300 ms of sleep lie wholly within the measured
    // time.
    clock.restart();
    std::thread later([&] {
        std::this_thread::sleep_for(milliseconds(300));
        pausing.let_go();
    });
    {
        const core::FolderLock lock(t.path());
        EXPECT_TRUE(lock.status().ok()) << lock.status().error();
        EXPECT_GE(clock.elapsed(), 300);
        later.join();
        // A second lock is refused even within the same process, so threads exclude one another as
        // well. The short wait keeps this refusal quick.
        EXPECT_FALSE(core::FolderLock(t.path(), milliseconds(50)).status().ok())
            << "the folder is held while the lock lives";
    }
    // A wait of zero still takes a folder that is free.
    EXPECT_TRUE(core::FolderLock(t.path(), milliseconds(0)).status().ok()) << "and let go after";

    // Without the folder nothing is held, and nothing is refused: the write makes the folder.
    EXPECT_TRUE(core::FolderLock(t.file("missing")).status().ok());
}

TEST(IsThere, AnythingWithTheNameIsThereALinkThatLeadsNowhereToo)
{
    TempFolder t;
    t.write("file", "x");
    QDir().mkpath(t.file("folder"));
    // A check that follows links would call this one missing, though its name is taken.
    ASSERT_EQ(::symlink("nowhere", QFile::encodeName(t.file("dangling")).constData()), 0);
    ASSERT_EQ(::mkfifo(QFile::encodeName(t.file("fifo")).constData(), 0600), 0);
    for (const char *name : { "file", "folder", "dangling", "fifo" })
        EXPECT_TRUE(core::is_there(t.file(name))) << name;
    EXPECT_FALSE(core::is_there(t.file("missing")));
    // A path below a regular file cannot exist, and it counts as absent.
    EXPECT_FALSE(core::is_there(t.file("file/below")));
}

// Damaged again and again, a file keeps its newest ten copies in the order they came, the same
// bytes once, and a kept folder is never removed.
TEST(KeepDamagedCopy, KeepsTheNewestCopiesAndTheSameBytesOnce)
{
    TempFolder t;
    // The folder holds number 3, and copies are numbered after the highest one in use. Damage 0
    // therefore becomes .bad.4, and damage i becomes .bad.(i + 4).
    t.write("f.json.bad.3/inside", "a folder kept earlier");
    for (int i = 0; i < 15; ++i) {
        // The bytes differ each time, so no round is taken for a copy already kept.
        t.write("f.json", "damaged " + QByteArray::number(i));
        const auto kept = core::keep_damaged_copy(t.file("f.json"), 10);
        ASSERT_TRUE(kept.ok()) << kept.error();
        EXPECT_FALSE(kept->already_kept);
        EXPECT_EQ(t.read(QFileInfo(kept->path).fileName()), "damaged " + QByteArray::number(i));
        EXPECT_FALSE(t.exists("f.json"));
    }
    // Only files are listed, so the folder kept earlier does not count towards the ten.
    QStringList files = QDir(t.path()).entryList(QDir::Files | QDir::System);
    EXPECT_EQ(files.size(), 10) << files.join(u' ').toStdString();
    // The newest ten: damages 5 to 14, numbered after the folder's copy.
    for (int i = 5; i < 15; ++i)
        EXPECT_EQ(
            t.read(QStringLiteral("f.json.bad.%1").arg(i + 4)), "damaged " + QByteArray::number(i));
    EXPECT_EQ(t.read("f.json.bad.3/inside"), "a folder kept earlier");

    // The same damage as a kept copy: that copy stands for it.
    t.write("f.json", "damaged 9");
    // Damage 9 was kept as .bad.13, since 9 + 4 = 13, and it is still among the newest ten, .bad.9
    // to .bad.18.
    const auto again = core::keep_damaged_copy(t.file("f.json"), 10);
    ASSERT_TRUE(again.ok()) << again.error();
    EXPECT_TRUE(again->already_kept);
    EXPECT_EQ(again->path, t.file("f.json.bad.13"));
    EXPECT_TRUE(again->removed.isEmpty());
    // The damaged file goes even though no new copy was made, because its bytes are already kept.
    EXPECT_FALSE(t.exists("f.json"));
    EXPECT_EQ(QDir(t.path()).entryList(QDir::Files | QDir::System), files);
}
