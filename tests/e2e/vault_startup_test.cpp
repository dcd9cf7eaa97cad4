#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QProcess>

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

namespace {

// A run that saved a key: the store key, its wrapping key and one sealed file.
void first_run(TempFolder &root)
{
    root.write("data/settings/settings.json", R"({"language": "de"})");
    root.write("data/secure/llm-key", "sk-e2e-plain-7c1d\n");
    AppProcess app(root);
    app.start();
    ASSERT_TRUE(app.wait_for_output(QStringLiteral("ui loaded"))) << app.output().toStdString();
    EXPECT_EQ(app.stop(), 0);
    ASSERT_TRUE(root.read("data/secure/llm-key").startsWith("VKVAULT1"));
}

void chmod_file(const QString &path, mode_t mode)
{
    ASSERT_EQ(::chmod(QFile::encodeName(path).constData(), mode), 0);
}

mode_t mode_of(const QString &path)
{
    struct stat st
    {
    };
    if (::stat(QFile::encodeName(path).constData(), &st) != 0)
        return 0;
    return st.st_mode & 0777;
}

} // namespace

TEST(VaultStartup, AKeyThatDoesNotOpenIsToldOnceInTheInterfaceLanguage)
{
    const struct
    {
        const char *damage;
        const char *file; // below the test folder
        QByteArray bytes;
        const char *kept_at; // below the test folder
        const char *text; // the German notice up to the path
    } cases[] = {
        { "a store key of random bytes", "data/secure/vault.key", QByteArray(178, '\x5a'),
            "data/secure/vault.key.bad",
            "Gespeicherte Passwörter, Chats, Verlauf, Schlüssel und Konfiguration konnten nicht "
            "geöffnet werden: Der Schlüssel, mit dem sie verschlüsselt sind, ist beschädigt oder "
            "gehört einem anderen Benutzer. Das Programm arbeitet mit einem neuen Schlüssel, die "
            "alten Dateien bleiben unverändert. Der alte Schlüssel wurde in der Datei " },
        { "another wrapping key of the right size", "config/velok-app/data-protection.key",
            QByteArray(32, '\x11'), "data/secure/vault.key.bad",
            "Der alte Schlüssel wurde in der Datei " },
        { "a wrapping key cut short", "config/velok-app/data-protection.key", QByteArray(9, 'k'),
            "data/secure/vault.key",
            "Gespeicherte Passwörter, Chats, Verlauf, Schlüssel und Konfiguration konnten nicht "
            "geöffnet werden: Der Schlüssel, mit dem sie verschlüsselt sind, ist derzeit nicht "
            "lesbar. Er bleibt in der Datei " },
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.damage);
        TempFolder root;
        first_run(root);
        const QByteArray sealed = root.read("data/secure/llm-key");
        root.write(c.file, c.bytes);
        chmod_file(root.file(c.file), 0600);

        AppProcess app(root);
        app.start();
        const QString told = QString::fromUtf8(c.text) + root.file(c.kept_at);
        EXPECT_TRUE(app.wait_for_output(told)) << app.output().toStdString();
        EXPECT_TRUE(app.output().contains(QStringLiteral("told the user: Gespeicherte")));
        EXPECT_EQ(app.stop(), 0);
        EXPECT_EQ(app.output().count(QStringLiteral("told the user: ")), 1);
        // What was sealed under the old key is kept as it was.
        const QString kept_key = c.kept_at;
        if (kept_key.endsWith(QStringLiteral(".bad"))) {
            EXPECT_FALSE(root.read(c.kept_at).isEmpty());
        }
        EXPECT_TRUE(root.read("data/secure/llm-key") == sealed
            || root.read("data/secure/llm-key.bad") == sealed);

        if (kept_key.endsWith(QStringLiteral(".bad"))) {
            // The new key opens at the next start: nothing more to tell.
            AppProcess again(root);
            again.start();
            ASSERT_TRUE(again.wait_for_output(QStringLiteral("ui loaded")))
                << again.output().toStdString();
            EXPECT_EQ(again.stop(), 0);
            EXPECT_FALSE(again.output().contains(QStringLiteral("told the user: ")))
                << again.output().toStdString();
        }
    }
}

TEST(VaultStartup, LeftoversOfAKilledRunGoAtTheNextStartHoweverNew)
{
    TempFolder root;
    // A run killed a moment ago, in the middle of whole-file writes in every folder it writes
    // them in; and a write another process is making right now.
    const char *const leftovers[] = {
        "data/settings/settings.json.tmp-Sx1aB2",
        "data/secure/mirelo-storage.json.tmp-Pg9hJ3",
        "data/secure/llm-key.tmp-Lk4mN5",
        "data/chat/index.json.tmp-Ci6oP7",
        "data/history/visits.json.tmp-Hv8qR9",
        "data/avatars/index.json.tmp-Av0sT1",
        "data/webview/EBWebView/user_prefs.json.tmp-Wp2uV3",
    };
    for (const char *name : leftovers)
        root.write(name, "VKVAULT1 leftover");
    root.write("data/chat/busy.json.tmp-Bz4wX5", "VKVAULT1 being written");
    QProcess writer;
    writer.start(QStringLiteral("flock"),
        { QStringLiteral("-o"), root.file("data/chat/busy.json.tmp-Bz4wX5"), QStringLiteral("sh"),
            QStringLiteral("-c"), QStringLiteral("echo locked; sleep 60") });
    ASSERT_TRUE(writer.waitForReadyRead(5000)) << "needs flock(1) of util-linux";

    AppProcess app(root);
    app.start();
    ASSERT_TRUE(app.wait_for_output(QStringLiteral("ui loaded"))) << app.output().toStdString();
    EXPECT_EQ(app.stop(), 0);
    writer.kill();
    writer.waitForFinished();

    EXPECT_EQ(root.files_containing("data", "leftover"), QStringList {});
    EXPECT_EQ(root.read("data/chat/busy.json.tmp-Bz4wX5"), "VKVAULT1 being written");
    const QString log = QString::fromUtf8(root.read("local/Velok App/logs/vault.log"));
    for (const char *name : leftovers)
        EXPECT_TRUE(log.contains(QString::fromUtf8(name).mid(5) + ": stale temporary file removed"))
            << name << "\n"
            << log.toStdString();
}

TEST(VaultStartup, TheDataAndLocalFoldersAreTheOwnersAlone)
{
    TempFolder root;
    // Folders of an older version, made with the default mode.
    for (const char *dir : { "data", "data/settings", "data/chat", "data/history", "data/avatars",
             "data/webview", "local", "local/Velok App", "local/Velok App/logs" }) {
        ::mkdir(QFile::encodeName(root.file(dir)).constData(), 0755);
        chmod_file(root.file(dir), 0755);
    }
    AppProcess app(root);
    app.start();
    ASSERT_TRUE(app.wait_for_output(QStringLiteral("ui loaded"))) << app.output().toStdString();
    EXPECT_EQ(mode_of(root.file("data/velok.lock")), 0600u);
    EXPECT_EQ(app.stop(), 0);
    for (const char *dir : { "data", "data/secure", "data/settings", "data/chat", "data/history",
             "data/avatars", "data/webview", "local/Velok App", "local/Velok App/logs" })
        EXPECT_EQ(mode_of(root.file(dir)), 0700u) << dir;
}
