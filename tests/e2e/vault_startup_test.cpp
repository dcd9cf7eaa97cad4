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
