// A data folder and a configuration folder on file systems without hard links (vfat, exFAT,
// some network shares): this program's link(2) refuses as vfat's does.
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

#include "settings/user_key_folder.h"
#include "settings/vault.h"
#include "support/no_hard_links.h"
#include "support/temp_folder.h"

using namespace velok;
using velok::test::TempFolder;

TEST(VaultWithoutHardLinks, BothKeysAreMadeOnceAndTheNextStartReadsThem)
{
    TempFolder t;
    const test::UserKeyFolder user_key(t.file("config"));
    const QString secure = t.file("data/secure");
    const QString log = t.file("logs/vault.log");
    QDir().mkpath(secure);
    QDir().mkpath(t.file("logs"));

    settings::load_vault_key(secure, log, {});
    ASSERT_TRUE(settings::vault_has_key()) << t.read("logs/vault.log").toStdString();
    EXPECT_GT(test::refused_links(), 0);
    EXPECT_TRUE(t.read("logs/vault.log").endsWith(" new key created\n"));
    ASSERT_TRUE(settings::seal_file(t.file("data/secure/notes.json"), "sealed").ok());
    const QByteArray key = t.read("data/secure/vault.key");
    const QByteArray wrapping = t.read("config/velok-app/data-protection.key");
    EXPECT_EQ(wrapping.size(), 32);

    // The next start takes both keys as they are and opens what was sealed.
    QFile::remove(log);
    settings::load_vault_key(secure, log, {});
    ASSERT_TRUE(settings::vault_has_key());
    EXPECT_EQ(settings::read_sealed_text(t.file("data/secure/notes.json"), false), "sealed");
    EXPECT_EQ(t.read("data/secure/vault.key"), key);
    EXPECT_EQ(t.read("config/velok-app/data-protection.key"), wrapping);
    EXPECT_FALSE(QFileInfo::exists(log)) << "nothing to note";
    EXPECT_EQ(QDir(secure).entryList(QDir::Files | QDir::Hidden),
        (QStringList { "notes.json", "vault.key" }))
        << "no temporary file is left";
}
