#include <QDateTime>
#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "e2e/app_process.h"

using namespace velok::test;

TEST(VaultStartup, KeyIsCreatedOnceAndAPlainKeyFileIsSealed)
{
    TempFolder root;
    const QByteArray settings_text = R"({"theme": "dark", "language": "de"})";
    root.write("data/settings/settings.json", settings_text);
    root.write("data/secure/llm-key", "sk-e2e-plain-7c1d\n");
    for (int run = 0; run < 2; ++run) {
        AppProcess app(root);
        app.start();
        ASSERT_TRUE(app.wait_for_output(QStringLiteral("ui loaded"))) << app.output().toStdString();
        EXPECT_EQ(app.stop(), 0);
    }
    const QString log = QString::fromUtf8(root.read("local/Velok App/logs/vault.log"));
    EXPECT_EQ(log.count(QStringLiteral(" new key created\n")), 1) << log.toStdString();
    EXPECT_EQ(log.count(QStringLiteral(" llm-key: plain text encrypted\n")), 1)
        << log.toStdString();
    EXPECT_TRUE(root.read("data/secure/llm-key").startsWith("VKVAULT1"));
    EXPECT_EQ(root.files_containing("data", "sk-e2e-plain-7c1d"), QStringList {});
    // A plain settings file without a key is read, not rewritten, at start.
    EXPECT_EQ(root.read("data/settings/settings.json"), settings_text);
    struct stat st
    {
    };
    ASSERT_EQ(
        ::stat(
            QFile::encodeName(root.file("config/velok-app/data-protection.key")).constData(), &st),
        0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(VaultStartup, DamagedDataOfEarlierRunsIsKeptOrClearedAtStart)
{
    TempFolder root;
    // An interrupted write left settings half written; crashes left temporary files of
    // whole-file writes, one of them a sealed copy of the key.
    const QByteArray damaged = R"({"theme": "dark", "language": "d)";
    root.write("data/settings/settings.json", damaged);
    const auto leftover = [&](const char *name) {
        QFile f(root.write(name, "VKVAULT1 leftover"));
        ASSERT_TRUE(f.open(QIODevice::ReadWrite));
        ASSERT_TRUE(f.setFileTime(
            QDateTime::currentDateTime().addSecs(-3600), QFileDevice::FileModificationTime));
    };
    leftover("data/secure/llm-key.tmp-Qw3rT9");
    leftover("data/secure/vault.key.tmp-Zx8cV7");
    leftover("data/history/visits.json.tmp-Pl4kJ2");
    ::mkdir(QFile::encodeName(root.file("data")).constData(), 0755);
    ::mkdir(QFile::encodeName(root.file("data/secure")).constData(), 0755);
    ::chmod(QFile::encodeName(root.file("data/secure")).constData(), 0755);

    AppProcess app(root);
    app.start();
    ASSERT_TRUE(app.wait_for_output(QStringLiteral("ui loaded"))) << app.output().toStdString();
    // The UI's first call records the version: the start-up save, which wrote over a damaged
    // file before.
    EXPECT_TRUE(wait_until(
        [&] { return root.read("data/settings/settings.json").contains("\"lastVersion\""); }));
    EXPECT_EQ(app.stop(), 0);

    // The damaged file is kept aside once and logged.
    EXPECT_EQ(root.read("data/settings/settings.json.bad"), damaged);
    const QString log = QString::fromUtf8(root.read("local/Velok App/logs/vault.log"));
    EXPECT_TRUE(log.contains(
        " settings.json: cannot be read, kept as settings.json.bad; the defaults are used\n"))
        << log.toStdString();
    EXPECT_TRUE(log.contains(" secure/llm-key.tmp-Qw3rT9: stale temporary file removed\n"))
        << log.toStdString();
    EXPECT_EQ(root.files_containing("data", "leftover"), QStringList {});
    struct stat st
    {
    };
    ASSERT_EQ(::stat(QFile::encodeName(root.file("data/secure")).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    // A second start finds nothing to keep aside again.
    AppProcess again(root);
    again.start();
    ASSERT_TRUE(again.wait_for_output(QStringLiteral("ui loaded"))) << again.output().toStdString();
    EXPECT_EQ(again.stop(), 0);
    EXPECT_EQ(root.read("data/settings/settings.json.bad"), damaged);
    EXPECT_EQ(QString::fromUtf8(root.read("local/Velok App/logs/vault.log"))
                  .count(QStringLiteral("kept as settings.json.bad")),
        1);
}
