/*
 * Starts the program as a separate process on a prepared folder tree and checks what a start does
 * with keys, sealed files, settings, leftovers of earlier writes and folder permissions. A test
 * first puts files in a TempFolder, then runs an AppProcess on it, waits for a marker or a notice
 * in its output, stops it, and judges the run by the files, the modes, the log and the output. The
 * order matters: damage has to be in place before the start, and counts of notices are final only
 * after the stop. Tests that need an existing key get it from first_run, and quiet_start shows
 * that a later start has nothing left to report.
 */
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>

#include <functional>
#include <gtest/gtest.h>
#include <iostream>
#include <sys/stat.h>
#include <unistd.h>

#include "context/builtin_config.h"
#include "e2e/app_process.h"

using namespace velok::test;

TEST(VaultStartup, KeyIsCreatedOnceAndAPlainKeyFileIsSealed)
{
    // Declared outside the loop so that both runs share one folder, while each AppProcess ends
    // with its own pass. The second run therefore meets the key and the sealed file the first one
    // left.
    TempFolder root;
    // Of the version that runs, so that the start has no new version to record.
    const QByteArray settings_text = R"({"theme": "dark", "language": "de", "lastVersion": ")"
        + QByteArray::fromStdString(velok::context::app_version()) + R"("})";
    root.write("data/settings/settings.json", settings_text);
    root.write("data/secure/llm-key", "sk-e2e-plain-7c1d\n");
    for (int run = 0; run < 2; ++run) {
        AppProcess app(root);
        app.start();
        ASSERT_TRUE(app.wait_for_output(QStringLiteral("ui loaded"))) << app.output().toStdString();
        EXPECT_EQ(app.stop(), 0);
    }
    const QString log = QString::fromUtf8(root.read("local/Velok App/logs/vault.log"));
    // The log is read after both runs. A count of 1 means that the second start neither made
    // another key nor sealed the file again; 2 would mean it repeated the work, and 0 that the
    // line was never written or did not last.
    EXPECT_EQ(log.count(QStringLiteral(" new key created\n")), 1) << log.toStdString();
    EXPECT_EQ(log.count(QStringLiteral(" llm-key: plain text encrypted\n")), 1)
        << log.toStdString();
    EXPECT_TRUE(root.read("data/secure/llm-key").startsWith("VKVAULT1"));
    // Searches the whole data folder and not just the key file, so a copy of the plain text left
    // behind by the sealing, under whatever name, fails the test as well.
    EXPECT_EQ(root.files_containing("data", "sk-e2e-plain-7c1d"), QStringList {});
    // A plain settings file without a key is read, not rewritten, at start.
    EXPECT_EQ(root.read("data/settings/settings.json"), settings_text);
    struct stat st
    {
    };
    // This key lies under config, apart from the data folder that holds what is sealed. The path
    // goes through encodeName because stat takes the bytes of the local file name encoding.
    ASSERT_EQ(
        ::stat(
            QFile::encodeName(root.file("config/velok-app/data-protection.key")).constData(), &st),
        0);
    // st_mode also carries the file type, so the mask keeps just the permission bits: a regular
    // file with mode 0100600 gives 0600.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(VaultStartup, DamagedDataOfEarlierRunsIsKeptOrClearedAtStart)
{
    TempFolder root;
    // An interrupted write left settings half written; crashes left temporary files of
    // whole-file writes, one of them a sealed copy of the key.
    const QByteArray damaged = R"({"theme": "dark", "language": "d)";
    root.write("data/settings/settings.json", damaged);
    // Writes a temporary file and dates it back by an hour, so that it looks like the remains of a
    // run long gone. The file must be open for setFileTime to work, and ReadWrite opens it without
    // cutting its content. ASSERT_TRUE leaves only this lambda: a failure marks the test as failed
    // but does not stop it.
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
    // Stopped only after lastVersion has been seen in the file. An earlier stop could end the run
    // before the save that must not destroy the damaged text, and the check of the .bad copy would
    // then prove less.
    EXPECT_EQ(app.stop(), 0);

    // The damaged file is kept aside once and logged.
    EXPECT_EQ(root.read("data/settings/settings.json.bad"), damaged);
    const QString log = QString::fromUtf8(root.read("local/Velok App/logs/vault.log"));
    EXPECT_TRUE(log.contains(
        " settings.json: cannot be read, kept as settings.json.bad; the defaults are used\n"))
        << log.toStdString();
    EXPECT_TRUE(log.contains(" secure/llm-key.tmp-Qw3rT9: stale temporary file removed\n"))
        << log.toStdString();
    // The three temporary files hold the word "leftover", so an empty list shows that all of them
    // are gone, including the two whose log lines are not checked.
    EXPECT_EQ(root.files_containing("data", "leftover"), QStringList {});
    struct stat st
    {
    };
    ASSERT_EQ(::stat(QFile::encodeName(root.file("data/secure")).constData(), &st), 0);
    // The folder was set to 0755 before the start, so 0700 can only come from the program
    // tightening a folder that already existed.
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    // A second start finds nothing to keep aside again.
    AppProcess again(root);
    // Settings are in order by now, so this run must leave the .bad file alone. The log still
    // holds the first run's line, which is why the count below is 1 and not 0.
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
    // The language set here is why later notices are expected in German. The ASSERT checks leave
    // only this function, so after a failure the calling test goes on with whatever state was
    // reached.
    root.write("data/settings/settings.json", R"({"language": "de"})");
    root.write("data/secure/llm-key", "sk-e2e-plain-7c1d\n");
    AppProcess app(root);
    app.start();
    ASSERT_TRUE(app.wait_for_output(QStringLiteral("ui loaded"))) << app.output().toStdString();
    EXPECT_EQ(app.stop(), 0);
    ASSERT_TRUE(root.read("data/secure/llm-key").startsWith("VKVAULT1"));
}

// A start that finds everything it opens in order: it tells the user nothing.
void quiet_start(TempFolder &root)
{
    AppProcess again(root);
    again.start();
    ASSERT_TRUE(again.wait_for_output(QStringLiteral("ui loaded"))) << again.output().toStdString();
    // The output is searched only after the stop, so a notice that comes late, after "ui loaded",
    // is caught too.
    EXPECT_EQ(again.stop(), 0);
    EXPECT_FALSE(again.output().contains(QStringLiteral("told the user: ")))
        << again.output().toStdString();
}

// Returns void because ASSERT_EQ needs that. The mode is set exactly as given, since chmod, unlike
// mkdir, is not filtered by the umask.
void chmod_file(const QString &path, mode_t mode)
{
    ASSERT_EQ(::chmod(QFile::encodeName(path).constData(), mode), 0);
}

// Gives 0 when stat fails, which is also the mode of a file with all permissions taken away. A
// caller that expects 0 should therefore check the file's content as well. stat follows links, so
// for a link this is the mode of its target.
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
    // The first two cases leave keys that can be read but do not fit together, so the store key is
    // moved to .bad and replaced. In the third the wrapping key has 9 bytes instead of 32; the
    // store key itself may be fine, so it has to stay in its place and the notice says "derzeit
    // nicht lesbar".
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
        // Taken before the damage is done, to compare with after the run.
        const QByteArray sealed = root.read("data/secure/llm-key");
        root.write(c.file, c.bytes);
        // Sets the mode explicitly so that the changed bytes are the only damage in the case.
        chmod_file(root.file(c.file), 0600);

        AppProcess app(root);
        app.start();
        // The path follows the text directly, so this checks the wording and the named place in
        // one piece. The second case gives only the last sentence before the path; the beginning
        // of the notice is checked separately below.
        const QString told = QString::fromUtf8(c.text) + root.file(c.kept_at);
        EXPECT_TRUE(app.wait_for_output(told)) << app.output().toStdString();
        EXPECT_TRUE(app.output().contains(QStringLiteral("told the user: Gespeicherte")));
        EXPECT_EQ(app.stop(), 0);
        EXPECT_EQ(app.output().count(QStringLiteral("told the user: ")), 1);
        // What was sealed under the old key is kept as it was.
        const QString kept_key = c.kept_at;
        // A replaced key must still exist as a file. Its bytes are not compared, because in the
        // second case it is the undamaged store key and not the bytes from the table.
        if (kept_key.endsWith(QStringLiteral(".bad"))) {
            EXPECT_FALSE(root.read(c.kept_at).isEmpty());
        }
        // Either place is accepted, the original or the .bad name; what counts is that the bytes
        // sealed under the old key were not changed.
        EXPECT_TRUE(root.read("data/secure/llm-key") == sealed
            || root.read("data/secure/llm-key.bad") == sealed);

        // Left out for the shortened wrapping key: there nothing was replaced or mended, so a
        // quiet next start cannot be expected.
        if (kept_key.endsWith(QStringLiteral(".bad"))) {
            // The new key opens at the next start: nothing more to tell.
            quiet_start(root);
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
    // Unlike the leftovers of the earlier test these keep their fresh time, so the program cannot
    // rely on age to tell that they are abandoned.
    for (const char *name : leftovers)
        root.write(name, "VKVAULT1 leftover");
    // The text avoids the word "leftover", so the search after the run does not count this file,
    // which must survive.
    root.write("data/chat/busy.json.tmp-Bz4wX5", "VKVAULT1 being written");
    QProcess writer;
    // With -o, flock closes the locked descriptor before it runs the command, so the shell and
    // sleep do not hold the lock, only flock itself does. Killing flock then frees the lock at
    // once, even if sleep lives on.
    writer.start(QStringLiteral("flock"),
        { QStringLiteral("-o"), root.file("data/chat/busy.json.tmp-Bz4wX5"), QStringLiteral("sh"),
            QStringLiteral("-c"), QStringLiteral("echo locked; sleep 60") });
    // The shell prints "locked" only once flock has the lock. Waiting for it makes sure that the
    // file is held before the program starts to look for leftovers.
    ASSERT_TRUE(writer.waitForReadyRead(5000)) << "needs flock(1) of util-linux";

    AppProcess app(root);
    app.start();
    ASSERT_TRUE(app.wait_for_output(QStringLiteral("ui loaded"))) << app.output().toStdString();
    EXPECT_EQ(app.stop(), 0);
    // Comes after the stop, so the lock is held for the whole run of the program.
    writer.kill();
    writer.waitForFinished();

    EXPECT_EQ(root.files_containing("data", "leftover"), QStringList {});
    EXPECT_EQ(root.read("data/chat/busy.json.tmp-Bz4wX5"), "VKVAULT1 being written");
    const QString log = QString::fromUtf8(root.read("local/Velok App/logs/vault.log"));
    // mid(5) cuts off "data/", as the log names files relative to the data folder:
    // "data/chat/index.json.tmp-Ci6oP7" is looked up as "chat/index.json.tmp-Ci6oP7".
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
        // mkdir's mode is reduced by the umask: with 077 the folder would start as 0700 and the
        // test would pass without the program doing anything. The chmod makes it 0755 in any case.
        // Parents stand before their children in the list because mkdir makes one level at a time.
        chmod_file(root.file(dir), 0755);
    }
    AppProcess app(root);
    app.start();
    ASSERT_TRUE(app.wait_for_output(QStringLiteral("ui loaded"))) << app.output().toStdString();
    // Checked while the program runs, so the result does not depend on the lock file still being
    // there after the stop.
    EXPECT_EQ(mode_of(root.file("data/velok.lock")), 0600u);
    EXPECT_EQ(app.stop(), 0);
    // The list differs from the one above: data/secure was not made beforehand, so here the
    // program has to create it with the right mode, and "local" itself is not checked.
    for (const char *dir : { "data", "data/secure", "data/settings", "data/chat", "data/history",
             "data/avatars", "data/webview", "local/Velok App", "local/Velok App/logs" })
        EXPECT_EQ(mode_of(root.file(dir)), 0700u) << dir;
}

namespace {

// Runs the program where a file's permissions hold for it: as root it runs without the
// capabilities that let root read any file. Empty when it can run so; else why it cannot.
QString obey_permissions(AppProcess &app)
{
    if (::geteuid() != 0)
        return {};
    const QString setpriv = QStandardPaths::findExecutable(QStringLiteral("setpriv"));
    // The text is the reason for skipping, which the callers print. An empty string means that the
    // program can be started.
    if (setpriv.isEmpty())
        return QStringLiteral("runs as root, where a file's permissions do not stop reading it, "
                              "and setpriv(1) of util-linux is missing to drop that power");
    const QString caps = QStringLiteral("-dac_override,-dac_read_search");
    // Both sets have to lose the capabilities, because a program executed as root gains its
    // permitted ones from the inheritable and the bounding set. Callers do this before start(), as
    // it changes how the program is launched.
    app.run_through({ setpriv, QStringLiteral("--inh-caps=") + caps,
        QStringLiteral("--bounding-set=") + caps, QStringLiteral("--") });
    return {};
}

bool is_link(const QString &path)
{
    return QFileInfo(path).isSymLink();
}

} // namespace

TEST(VaultStartup, AKeyThatCannotBeReadIsKeptAndTold)
{
    const QString key = QStringLiteral("data/secure/vault.key");
    const QString aside = QStringLiteral("data/elsewhere/vault.key");
    // Each case brings its own damage, its repair and a check that the run left the damage
    // untouched. The lambdas hold key and aside by reference, so both must outlive the loop below.
    const struct
    {
        const char *damage;
        std::function<void(TempFolder &)> make;
        std::function<void(TempFolder &)> mend;
        std::function<void(TempFolder &, const QByteArray &)> still_there;
    } cases[] = {
        { "a symbolic link to the key",
            [&](TempFolder &root) {
                QDir().mkpath(root.file(QStringLiteral("data/elsewhere")));
                // The key is moved away first, since QFile::link does not replace an existing
                // file. The real key then lies outside data/secure with its bytes unchanged.
                ASSERT_TRUE(QFile::rename(root.file(key), root.file(aside)));
                ASSERT_TRUE(QFile::link(root.file(aside), root.file(key)));
            },
            [&](TempFolder &root) {
                // Removes the link, not the key it points to. It has to go first, because
                // QFile::rename refuses a name that is taken.
                ASSERT_TRUE(QFile::remove(root.file(key)));
                ASSERT_TRUE(QFile::rename(root.file(aside), root.file(key)));
            },
            [&](TempFolder &root, const QByteArray &bytes) {
                EXPECT_TRUE(is_link(root.file(key)));
                EXPECT_EQ(QFileInfo(root.file(key)).symLinkTarget(), root.file(aside));
                EXPECT_EQ(root.read(aside), bytes);
            } },
        { "a folder in the key's place",
            [&](TempFolder &root) {
                QDir().mkpath(root.file(QStringLiteral("data/elsewhere")));
                ASSERT_TRUE(QFile::rename(root.file(key), root.file(aside)));
                // Writing a file below the key's path turns that path into a folder. The note
                // inside later shows whether the folder was emptied or replaced.
                root.write(key + QStringLiteral("/note.txt"), "a folder");
            },
            [&](TempFolder &root) {
                ASSERT_TRUE(QDir(root.file(key)).removeRecursively());
                ASSERT_TRUE(QFile::rename(root.file(aside), root.file(key)));
            },
            [&](TempFolder &root, const QByteArray &bytes) {
                EXPECT_EQ(root.read(key + QStringLiteral("/note.txt")), "a folder");
                EXPECT_EQ(root.read(aside), bytes);
            } },
        { "a key its owner may not read", [&](TempFolder &root) { chmod_file(root.file(key), 0); },
            [&](TempFolder &root) { chmod_file(root.file(key), 0600); },
            [&](TempFolder &root, const QByteArray &bytes) {
                EXPECT_EQ(mode_of(root.file(key)), 0u);
                EXPECT_EQ(root.read(key), bytes);
            } },
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.damage);
        TempFolder root;
        first_run(root);
        const QByteArray key_bytes = root.read(key);
        const QByteArray sealed = root.read("data/secure/llm-key");
        c.make(root);

        AppProcess app(root);
        // Skips one case with continue, as GTEST_SKIP would leave the whole test. All cases run
        // with the reduced rights, although only the last depends on them.
        if (const QString why = obey_permissions(app); !why.isEmpty()) {
            std::cout << "[ SKIPPED  ] " << c.damage << ": " << why.toStdString() << '\n';
            continue;
        }
        app.start();
        const QString told = QStringLiteral("Gespeicherte Passwörter, Chats, Verlauf, Schlüssel "
                                            "und Konfiguration konnten nicht "
                                            "geöffnet werden: Der Schlüssel, mit dem sie "
                                            "verschlüsselt sind, ist derzeit nicht "
                                            "lesbar. Er bleibt in der Datei ")
            + root.file(key);
        // Waits for the box and not just the log line, so the notice has really reached the user
        // interface before the program is stopped.
        EXPECT_TRUE(app.wait_for_output(QStringLiteral("message box shown: ") + told))
            << app.output().toStdString();
        EXPECT_EQ(app.stop(), 0);
        EXPECT_EQ(app.output().count(QStringLiteral("told the user: ")), 1);
        // Nothing took the key's place, and what was sealed under it waits for it.
        c.still_there(root, key_bytes);
        EXPECT_FALSE(root.exists("data/secure/vault.key.bad"));
        EXPECT_EQ(root.read("data/secure/llm-key"), sealed);
        const QString log = QString::fromUtf8(root.read("local/Velok App/logs/vault.log"));
        // The one line comes from first_run. A second would mean that this start made a new key
        // although the old one was only unreadable for now.
        EXPECT_EQ(log.count(QStringLiteral(" new key created\n")), 1) << log.toStdString();

        // Readable again, the same key opens everything at the next start.
        c.mend(root);
        quiet_start(root);
        EXPECT_EQ(root.read(key), key_bytes);
        EXPECT_EQ(root.read("data/secure/llm-key"), sealed);
    }
}

TEST(VaultStartup, EveryStoreThatDoesNotOpenIsToldOnceWithWhereItsFileIsKept)
{
    TempFolder root;
    first_run(root);
    root.write("data/elsewhere/visits.json", "not the history");
    // The damage covers cut-off JSON, the VKVAULT1 mark followed by filler bytes, text that is not
    // UTF-8, and valid JSON of an unexpected shape such as "[1, 2, 3]". The store names are the
    // words with which the German notices begin.
    const struct
    {
        const char *file; // below "data"
        const char *store; // in German
        QByteArray bytes; // empty: made below
    } stores[] = {
        { "secure/passwords.json", "Gespeicherte Passwörter", R"({"entries": [)" },
        { "secure/infra.json", "Infrastrukturkonfiguration",
            QByteArray("VKVAULT1") + QByteArray(40, '\x3c') },
        { "secure/mirelo-storage.json", "Seitenspeicher", "[1, 2, 3]" },
        { "secure/llm-key", "API-Schlüssel", QByteArray("VKVAULT1") + QByteArray(12, '\x07') },
        { "chat/index.json", "Chatliste", "{ broken" },
        { "history/visits.json", "Besuchte Seiten", {} }, // a symbolic link
        { "history/downloads.json", "Download-Liste", {} }, // a folder
        { "history/icons.json", "Website-Symbole", "\xff\xfe not UTF-8" },
        { "avatars/index.json", "Avatarliste", R"({"history": 5})" },
    };
    for (const auto &s : stores) {
        const QString path = QStringLiteral("data/") + QLatin1String(s.file);
        if (QLatin1String(s.file) == QLatin1String("history/visits.json")) {
            QDir().mkpath(root.file(QStringLiteral("data/history")));
            ASSERT_TRUE(QFile::link(root.file("data/elsewhere/visits.json"), root.file(path)));
        } else if (QLatin1String(s.file) == QLatin1String("history/downloads.json")) {
            root.write(path + QStringLiteral("/inside.txt"), "a folder");
        } else {
            // For secure/llm-key this overwrites the sealed file that first_run left; the other
            // stores get their bytes under the same rule of being in place before the start.
            root.write(path, s.bytes);
        }
    }

    AppProcess app(root);
    app.start();
    for (const auto &s : stores) {
        SCOPED_TRACE(s.file);
        const QString kept = root.file(QStringLiteral("data/") + QLatin1String(s.file) + ".bad");
        const QString told = QString::fromUtf8(s.store)
            + QStringLiteral(": Die Datei konnte nicht geöffnet werden, eine Kopie wurde in der "
                             "Datei ")
            + kept + QStringLiteral(" aufbewahrt.");
        // Searches all output so far, so the notices may come in any order. Each store has up to
        // 30 seconds, and a missing one does not keep the others from being checked.
        EXPECT_TRUE(wait_until([&] { return app.output().contains(told); }, 30000))
            << told.toStdString() << "\n"
            << app.output().toStdString();
    }
    ASSERT_TRUE(app.wait_for_output(QStringLiteral("ui loaded"))) << app.output().toStdString();
    EXPECT_EQ(app.stop(), 0);
    // Taken after the stop, so the counts below cover the complete output of the run.
    const QString out = app.output();
    for (const auto &s : stores) {
        SCOPED_TRACE(s.file);
        // Told once: in the log line and in the box.
        EXPECT_EQ(out.count(QString::fromUtf8(s.store) + QStringLiteral(": Die Datei")), 2);
        const QString bad = QStringLiteral("data/") + QLatin1String(s.file) + ".bad";
        if (QLatin1String(s.file) == QLatin1String("history/visits.json")) {
            // The link itself must have been moved to the .bad name. Its target lies elsewhere and
            // has to keep its content.
            EXPECT_TRUE(is_link(root.file(bad)));
            EXPECT_EQ(root.read("data/elsewhere/visits.json"), "not the history");
        } else if (QLatin1String(s.file) == QLatin1String("history/downloads.json")) {
            EXPECT_EQ(root.read(bad + QStringLiteral("/inside.txt")), "a folder");
        } else {
            // Compares bytes, so a copy that was converted or reformatted, for example the one
            // that is not UTF-8, would fail.
            EXPECT_EQ(root.read(bad), s.bytes);
        }
    }

    // Nothing more to tell at the next start; the copies stay as they are.
    quiet_start(root);
    EXPECT_EQ(root.read("data/secure/passwords.json.bad"), stores[0].bytes);
}

TEST(VaultStartup, DamagedSettingsAreToldInTheDefaultLanguage)
{
    TempFolder root;
    first_run(root);
    // The text names German but breaks off after "theme", so the language cannot be taken from it.
    // That is why the notice below is expected in English although first_run had set "de".
    const QByteArray damaged = R"({"language": "de", "theme": )";
    root.write("data/settings/settings.json", damaged);
    AppProcess app(root);
    app.start();
    const QString told
        = QStringLiteral("message box shown: Settings: the file could not be opened; a copy of "
                         "it was kept in the file ")
        + root.file("data/settings/settings.json.bad") + QLatin1Char('.');
    EXPECT_TRUE(app.wait_for_output(told)) << app.output().toStdString();
    EXPECT_EQ(app.stop(), 0);
    // The same notice also appears after "message box shown: ", a different prefix, so one notice
    // gives a count of 1 here.
    EXPECT_EQ(app.output().count(QStringLiteral("told the user: ")), 1);
    EXPECT_EQ(root.read("data/settings/settings.json.bad"), damaged);
}

TEST(VaultStartup, StoreFilesTheUserMayNotReadAreKeptAsideAndTold)
{
    TempFolder root;
    first_run(root);
    // The sealed bytes are read while the file still has its permissions. Both files have sound
    // content, which leaves the missing right to read as the only reason why they do not open.
    const QByteArray key = root.read("data/secure/llm-key");
    const QByteArray config = R"({"host": "example.org"})";
    root.write("data/secure/infra.json", config);
    const struct
    {
        const char *file;
        const char *store;
        QByteArray bytes;
    } files[] = {
        { "secure/infra.json", "Infrastrukturkonfiguration", config },
        { "secure/llm-key", "API-Schlüssel", key },
    };
    for (const auto &f : files)
        chmod_file(root.file(QStringLiteral("data/") + QLatin1String(f.file)), 0);

    AppProcess app(root);
    // Skips the whole test, since both files depend on permissions being obeyed. The macro returns
    // from the function it stands in, so it has to be used in the test body.
    if (const QString why = obey_permissions(app); !why.isEmpty())
        GTEST_SKIP() << why.toStdString();
    app.start();
    ASSERT_TRUE(app.wait_for_output(QStringLiteral("ui loaded"))) << app.output().toStdString();
    for (const auto &f : files) {
        SCOPED_TRACE(f.file);
        const QString bad = QStringLiteral("data/") + QLatin1String(f.file) + ".bad";
        const QString told = QString::fromUtf8(f.store)
            + QStringLiteral(": Die Datei konnte nicht geöffnet werden, eine Kopie wurde in der "
                             "Datei ")
            + root.file(bad) + QStringLiteral(" aufbewahrt.");
        // In the log line and in the box.
        EXPECT_TRUE(wait_until([&] { return app.output().count(told) == 2; }, 30000))
            << app.output().toStdString();
        // Kept as it was, bytes and permissions; nothing of this run is written in its place.
        EXPECT_EQ(mode_of(root.file(bad)), 0u);
        // The mode is checked before this read, so the 0 found there is what the program left
        // behind.
        EXPECT_EQ(root.read(bad), f.bytes);
    }
    EXPECT_EQ(app.stop(), 0);
    // Two stores failed, yet there is one telling: both sentences are gathered in a single notice.
    // Each sentence is still found twice above, as the log line and the box both carry it.
    EXPECT_EQ(app.output().count(QStringLiteral("told the user: ")), 1);
}
