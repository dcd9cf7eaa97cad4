/*
 * Checks how user data moves from a former folder name and a flat file layout to the current ones,
 * with real files in temporary folders. The first step chooses the data folder and renames the old
 * one when it stands alone; the second moves files and folders into subfolders and returns a log
 * of its moves. In both, a target that already exists wins and the old data stays where it was.
 * The remaining tests cover the private data folder and the logs folder, whose places depend on
 * environment variables set around the call.
 */
#include <QDir>
#include <QFileInfo>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "shell/data_folders.h"
#include "support/temp_folder.h"

using namespace velok::shell;
using velok::test::TempFolder;

TEST(DataFolder, FormerIdentifierFolderIsRenamed)
{
    TempFolder base;
    base.write("com.ostrel.zarnio/settings.json", "{}");
    auto dir = migrate_data_folder(base.path());
    ASSERT_TRUE(dir);
    EXPECT_EQ(*dir, base.file("Velok App"));
    EXPECT_TRUE(base.exists("Velok App/settings.json"));
    EXPECT_FALSE(base.exists("com.ostrel.zarnio"));
}

// With both folders present the current one is returned and the former one keeps its files; the
// two are not merged.
TEST(DataFolder, BothFoldersExistNothingMoves)
{
    TempFolder base;
    base.write("com.ostrel.zarnio/old.txt", "old");
    base.write("Velok App/new.txt", "new");
    EXPECT_EQ(migrate_data_folder(base.path()), base.file("Velok App"));
    EXPECT_TRUE(base.exists("com.ostrel.zarnio/old.txt"));
    EXPECT_FALSE(base.exists("Velok App/old.txt"));
}

TEST(DataFolder, NoBaseGivesNothing)
{
    EXPECT_EQ(migrate_data_folder(std::nullopt), std::nullopt);
}

TEST(DataFolder, FailedRenameKeepsTheOldFolder)
{
    // Renaming an entry needs write permission on its parent, which mode 0500 takes away. Root is
    // not bound by that, so the rename would succeed and the test would prove nothing.
    if (::geteuid() == 0)
        GTEST_SKIP() << "root renames inside read-only folders";
    TempFolder base;
    base.write("com.ostrel.zarnio/a", "x");
    ::chmod(QFile::encodeName(base.path()).constData(), 0500);
    auto dir = migrate_data_folder(base.path());
    ::chmod(QFile::encodeName(base.path()).constData(), 0700);
    // The old path is returned, so the caller still finds the data after a failed rename.
    EXPECT_EQ(dir, base.file("com.ostrel.zarnio"));
}

TEST(DataFiles, FlatFilesMoveIntoSubfolders)
{
    TempFolder data;
    const struct
    {
        const char *old_name;
        const char *new_path;
    } rows[] = {
        { "cookie.json", "secure/infra.json" },
        { "passwords.json", "secure/passwords.json" },
        { "MireloStorage.json", "secure/mirelo-storage.json" },
        { "vault.key", "secure/vault.key" },
        { "vault.key.bad", "secure/vault.key.bad" },
        { "settings.json", "settings/settings.json" },
    };
    // Each file holds its own old name as content, so reading the new path shows that the right
    // file landed there and not merely some file.
    for (const auto &r : rows)
        data.write(r.old_name, QByteArray(r.old_name));
    data.write("vault-keyring/k", "k");
    data.write("zarn-sessions/index.json", "[]");
    data.write("vault.log", "old log");

    const QStringList log = migrate_data_files(data_layout(data.path()), data.path());

    for (const auto &r : rows) {
        SCOPED_TRACE(r.old_name);
        EXPECT_FALSE(data.exists(r.old_name));
        EXPECT_EQ(data.read(r.new_path), QByteArray(r.old_name));
        // One log entry spans two lines, for example "cookie.json", a line break, then " moved to
        // secure/infra.json".
        EXPECT_TRUE(log.contains(QStringLiteral("%1\n moved to %2")
                                     .arg(QLatin1String(r.old_name), QLatin1String(r.new_path))));
    }
    EXPECT_TRUE(data.exists("secure/vault-keyring/k"));
    EXPECT_EQ(data.read("chat/index.json"), "[]");
    EXPECT_TRUE(log.contains(QStringLiteral("zarn-sessions\n moved to chat")));
    // The flat log is moved aside and dropped, but its move is logged.
    EXPECT_TRUE(log.contains(QStringLiteral("vault.log\n moved to vault.log.old")));
    EXPECT_FALSE(data.exists("vault.log.old"));
    EXPECT_FALSE(data.exists("vault.log"));
    // "history" and "avatars" had no old data in this test, so the migration itself has to create
    // them.
    for (const char *sub : { "secure", "settings", "chat", "history", "avatars" })
        EXPECT_TRUE(QFileInfo(data.file(sub)).isDir()) << sub;
}

// An occupied target blocks the move and leaves no log entry. For folders this holds as a whole:
// "a.json" stays behind although "chat" has no file of that name.
TEST(DataFiles, NothingIsOverwritten)
{
    TempFolder data;
    data.write("settings.json", "old");
    data.write("settings/settings.json", "current");
    data.write("zarn-sessions/a.json", "old chat");
    data.write("chat/b.json", "current chat");
    const QStringList log = migrate_data_files(data_layout(data.path()), data.path());
    EXPECT_TRUE(log.isEmpty());
    EXPECT_EQ(data.read("settings.json"), "old");
    EXPECT_EQ(data.read("settings/settings.json"), "current");
    EXPECT_TRUE(data.exists("zarn-sessions/a.json"));
    EXPECT_FALSE(data.exists("chat/a.json"));
}

// The first call builds the layout in an empty folder; the second finds nothing to move, so
// running the migration again changes nothing.
TEST(DataFiles, CurrentLayoutIsLeftAlone)
{
    TempFolder data;
    migrate_data_files(data_layout(data.path()), data.path());
    data.write("secure/infra.json", "x");
    EXPECT_TRUE(migrate_data_files(data_layout(data.path()), data.path()).isEmpty());
    EXPECT_EQ(data.read("secure/infra.json"), "x");
}

TEST(PrivateFolder, FreshAndOwnerOnly)
{
    TempFolder tmp;
    // Must be set before the first call in the process, because the folder chosen then is kept.
    // The last check calls again with TMPDIR unset and still expects the same path.
    qputenv("TMPDIR", tmp.path().toUtf8());
    const QString dir = private_data_dir();
    qunsetenv("TMPDIR");
    ASSERT_FALSE(dir.isEmpty());
    EXPECT_TRUE(dir.startsWith(tmp.path() + QStringLiteral("/velok-private-%1-").arg(::getpid())));
    struct stat st
    {
    };
    ASSERT_EQ(::stat(QFile::encodeName(dir).constData(), &st), 0);
    // The mask strips the file type bits from st_mode and leaves the permissions: full access for
    // the owner, none for group and others.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(private_data_dir(), dir); // one folder for the whole run
}

TEST(LogsFolder, IgnoresUserDataAndFollowsLocalFolder)
{
    TempFolder local;
    const QByteArray before = qgetenv("XDG_DATA_HOME");
    qputenv("XDG_DATA_HOME", local.path().toUtf8());
    // Points somewhere else on purpose: the logs path must come from XDG_DATA_HOME even when this
    // variable is set.
    qputenv("ZARN_USER_DATA", "/elsewhere");
    EXPECT_EQ(logs_dir(), local.file("Velok App/logs"));
    qputenv("XDG_DATA_HOME", before);
    qunsetenv("ZARN_USER_DATA");
}
