/*
 * Runs the vault against real files in a temporary folder, with a fake wrapping layer, and judges
 * it by the bytes on disk, the log lines and the loss reports. One call of load() plays a program
 * start: it takes or makes secure/vault.key, and sealing and reading then depend on the key that
 * start ended up with. Tests change the owner, the failure flags or the files between two calls to
 * shape what the next start meets. Loss reports are handed out once, so a test that counts them
 * takes earlier ones first.
 */
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <chrono>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <sys/stat.h>
#include <thread>

#include "core/files.h"
#include "settings/fake_protection.h"
#include "settings/file_size_limit.h"
#include "settings/vault.h"
#include "support/temp_folder.h"

using namespace velok;
using velok::test::FakeProtectionScope;
using velok::test::FileSizeLimit;
using velok::test::TempFolder;

namespace {

// The log's lines without their time stamps; checks that one call shares one stamp.
QStringList log_texts(const TempFolder &t, bool same_stamp = true)
{
    QStringList texts;
    QString stamp;
    // The stamp ends at the first blank, so "S new key created" gives "new key created". Blanks
    // further on belong to the text and stay.
    for (const QString &line :
        QString::fromUtf8(t.read("logs/vault.log")).split('\n', Qt::SkipEmptyParts)) {
        const int blank = line.indexOf(' ');
        // The first line's stamp is the one that the following lines are compared with.
        if (stamp.isEmpty())
            stamp = line.left(blank);
        // Tests whose lines come from several vault calls pass false, because the clock may move
        // on between those calls.
        if (same_stamp) {
            EXPECT_EQ(line.left(blank), stamp) << line.toStdString();
        }
        texts << line.mid(blank + 1);
    }
    return texts;
}

// A new fixture is built for each test, so files and fake settings do not carry over. The fake
// layer is declared after the folder and is therefore destroyed before it.
struct Vault : ::testing::Test
{
    TempFolder t;
    FakeProtectionScope fake;

    QString secure() const { return t.file("secure"); }
    QString log() const { return t.file("logs/vault.log"); }
    // Plays one program start. It can be repeated within a test, as mkpath also succeeds for a
    // folder that exists, and a key file left by the call before is what the next one finds.
    void load(QStringList notes = {}) const
    {
        QDir().mkpath(secure());
        QDir().mkpath(t.file("logs"));
        settings::load_vault_key(secure(), log(), notes);
    }
};

} // namespace

TEST_F(Vault, MissingKeyFileCreatesAKeyOnlyThisUserCanRead)
{
    // The note handed in must come out ahead of the vault's own line and under the same stamp,
    // which log_texts checks below.
    load({ "moved settings.json" });
    ASSERT_TRUE(settings::vault_has_key());
    const QByteArray blob = t.read("secure/vault.key");
    // Unwrapping what is on disk shows that the file holds the wrapped form and that the key
    // inside has 32 bytes.
    const auto key = fake.layer->unprotect(blob);
    ASSERT_TRUE(key);
    EXPECT_EQ(key->size(), 32);
    // The mask keeps the read bits of group and others, so the result is 0 only when both are
    // clear.
    EXPECT_EQ(
        QFileInfo(t.file("secure/vault.key")).permissions() & (QFile::ReadGroup | QFile::ReadOther),
        0);
    EXPECT_EQ(log_texts(t), (QStringList { "moved settings.json", "new key created" }));
    EXPECT_FALSE(settings::take_key_loss()) << "a first start has nothing to tell";
}

TEST_F(Vault, KeyOfAnotherUserIsMovedAsideAndReplaced)
{
    // A key kept aside by an earlier start may be the only one that opens what was sealed under
    // it: every later one takes the next free name.
    t.write("secure/vault.key.bad", "older bad key");
    t.write("secure/vault.key.bad.1", "oldest but one");
    // The blob is wrapped as user-b and the owner is then set back, so load() runs as user-a and
    // meets a well-formed key that it cannot unwrap.
    fake.layer->owner = "user-b";
    const QByteArray foreign = *fake.layer->protect(QByteArray(32, 'k'));
    fake.layer->owner = "user-a";
    t.write("secure/vault.key", foreign);
    load();
    EXPECT_TRUE(settings::vault_has_key());
    EXPECT_EQ(t.read("secure/vault.key.bad"), "older bad key");
    EXPECT_EQ(t.read("secure/vault.key.bad.1"), "oldest but one");
    // With .bad and .bad.1 taken, .bad.2 is the first free name. The bytes must arrive unchanged,
    // since their owner could still unwrap them.
    EXPECT_EQ(t.read("secure/vault.key.bad.2"), foreign);
    EXPECT_TRUE(fake.layer->unprotect(t.read("secure/vault.key")));
    EXPECT_EQ(log_texts(t),
        (QStringList { "vault.key cannot be unwrapped (another Windows user?), replaced",
            "new key created" }));
    // The user is told where the old key really went, once.
    const auto loss = settings::take_key_loss();
    ASSERT_TRUE(loss);
    EXPECT_EQ(loss->kept_at, t.file("secure/vault.key.bad.2"));
    EXPECT_TRUE(loss->replaced);
    // Taking the report clears it, so a second call has nothing to give.
    EXPECT_FALSE(settings::take_key_loss());
    load();
    EXPECT_FALSE(settings::take_key_loss()) << "the new key opens";

    // Damaged again: the next free name, the earlier copies as they were.
    const QByteArray second = *[&] {
        // The owner is changed only while this blob is wrapped. It has to be user-a again before
        // load(), or the replacement key made earlier would not be the only thing under test.
        fake.layer->owner = "user-c";
        auto blob = fake.layer->protect(QByteArray(32, 'c'));
        fake.layer->owner = "user-a";
        return blob;
    }();
    t.write("secure/vault.key", second);
    load();
    EXPECT_EQ(t.read("secure/vault.key.bad.2"), foreign);
    EXPECT_EQ(t.read("secure/vault.key.bad.3"), second);
    EXPECT_EQ(settings::take_key_loss()->kept_at, t.file("secure/vault.key.bad.3"));
}

// Without a place for the old key, the start must end with no key at all: writing a new one over
// it would destroy what may still open older files.
TEST_F(Vault, KeyThatCannotBeMovedAsideIsNeverReplaced)
{
    fake.layer->owner = "user-b";
    const QByteArray foreign = *fake.layer->protect(QByteArray(32, 'k'));
    fake.layer->owner = "user-a";
    t.write("secure/vault.key", foreign);
    // Every name a copy could take is in use (a folder with something in it among them).
    t.write("secure/vault.key.bad/kept", "x");
    // Together with the plain .bad name this takes 10000 names, the last being .bad.9999.
    for (int n = 1; n < 10000; ++n)
        t.write("secure/vault.key.bad." + QString::number(n), "x");
    load();
    EXPECT_FALSE(settings::vault_has_key());
    EXPECT_EQ(t.read("secure/vault.key"), foreign);
    EXPECT_EQ(t.read("secure/vault.key.bad/kept"), "x");
    EXPECT_EQ(t.read("secure/vault.key.bad.9999"), "x");
    const QStringList lines = log_texts(t);
    // The first line ends in a reason that comes from the failed move, so only its beginning is
    // compared.
    ASSERT_EQ(lines.size(), 2);
    EXPECT_TRUE(lines[0].startsWith("vault.key cannot be unwrapped and cannot be moved aside: "))
        << lines[0].toStdString();
    const auto loss = settings::take_key_loss();
    ASSERT_TRUE(loss);
    // Nothing was moved, so the report names the original path and says that no new key took its
    // place.
    EXPECT_EQ(loss->kept_at, t.file("secure/vault.key"));
    EXPECT_FALSE(loss->replaced);
}

// Here unwrapping works and only the length is wrong. Unlike a key that cannot be unwrapped, such
// a file is neither moved aside nor replaced.
TEST_F(Vault, KeyOfWrongLengthMeansNoKeyAndStaysUntouched)
{
    // One byte below and one above the valid 32, so a check for a minimum or a maximum alone would
    // let one of them through.
    for (int size : { 31, 33 }) {
        const QByteArray blob = *fake.layer->protect(QByteArray(size, 'k'));
        t.write("secure/vault.key", blob);
        // Each round needs a log of its own: lines of the round before would break both the exact
        // list and the shared stamp.
        QFile::remove(log());
        load();
        EXPECT_FALSE(settings::vault_has_key()) << size;
        EXPECT_EQ(t.read("secure/vault.key"), blob);
        EXPECT_FALSE(t.exists("secure/vault.key.bad"));
        EXPECT_EQ(log_texts(t),
            (QStringList { "cannot read the key: the stored key has a wrong length",
                "no key: encrypted files are not read and secrets are not saved this run" }));
        const auto loss = settings::take_key_loss();
        ASSERT_TRUE(loss);
        EXPECT_EQ(loss->kept_at, t.file("secure/vault.key"));
        EXPECT_FALSE(loss->replaced);
    }
}

// Tells a wrapping key that is out of reach from a stored key that does not open. Only the second
// is a ground for replacing the file, as the first can pass.
TEST_F(Vault, KeyStaysUntouchedWhileTheWrappingKeyCannotBeUsed)
{
    load();
    const QByteArray blob = t.read("secure/vault.key");
    QFile::remove(log());
    // The user's wrapping key is damaged or its keyring does not answer: the stored key may be
    // good, so the run goes on without a key and leaves it for a run that can unwrap it.
    fake.layer->key_unavailable = true;
    load();
    EXPECT_FALSE(settings::vault_has_key());
    EXPECT_EQ(t.read("secure/vault.key"), blob);
    EXPECT_FALSE(t.exists("secure/vault.key.bad"));
    EXPECT_EQ(log_texts(t),
        (QStringList { "cannot read the key: the wrapping key of this user cannot be used "
                       "(damaged or not answering)",
            "no key: encrypted files are not read and secrets are not saved this run" }));
    // Sealing refuses instead of writing plain text, so a run without a key leaves no secret
    // readable on disk.
    EXPECT_EQ(settings::seal_file(t.file("secure/x.json"), "{}").error(), "no encryption key");
    const auto loss = settings::take_key_loss();
    ASSERT_TRUE(loss);
    EXPECT_EQ(loss->kept_at, t.file("secure/vault.key"));
    EXPECT_FALSE(loss->replaced);
    // Repaired, the same key opens again.
    fake.layer->key_unavailable = false;
    // Only the flag changed between the two starts. Success here depends on the failed start
    // having left the blob byte for byte as it was.
    load();
    EXPECT_TRUE(settings::vault_has_key());
    EXPECT_FALSE(settings::take_key_loss());
    EXPECT_EQ(t.read("secure/vault.key"), blob);
}

TEST_F(Vault, GoodKeyAndNoNotesLeaveTheLogAlone)
{
    load();
    // The first start logged "new key created". With that file gone, a log that exists after the
    // second start can only come from that start.
    QFile::remove(log());
    const QByteArray blob = t.read("secure/vault.key");
    load();
    EXPECT_TRUE(settings::vault_has_key());
    EXPECT_EQ(t.read("secure/vault.key"), blob);
    EXPECT_FALSE(QFileInfo::exists(log()));
}

TEST_F(Vault, KeyThatCannotBeWrappedOrStoredMeansNoKey)
{
    // Wrapping comes before storing, so when it fails no key file may appear, not even an empty
    // one.
    fake.layer->fail_protect = true;
    load();
    EXPECT_FALSE(settings::vault_has_key());
    EXPECT_FALSE(t.exists("secure/vault.key"));
    EXPECT_EQ(log_texts(t),
        (QStringList { "cannot store a new key: DPAPI failed",
            "no key: encrypted files are not read and secrets are not saved this run" }));

    fake.layer->fail_protect = false;
    // The long owner makes the wrapped key exceed the 300 bytes allowed below, while the two short
    // log lines still fit. So the key write fails and the failure can still be logged.
    fake.layer->owner = QByteArray(400, 'o'); // a wrapped key longer than the log lines
    QFile::remove(log());
    QDir().mkpath(secure());
    {
        // The limit holds for this block only, so the checks after it run without it.
        FileSizeLimit limit(300);
        settings::load_vault_key(secure(), log(), {});
    }
    EXPECT_FALSE(settings::vault_has_key());
    EXPECT_FALSE(t.exists("secure/vault.key"));
    const QStringList lines = log_texts(t);
    ASSERT_EQ(lines.size(), 2);
    EXPECT_TRUE(lines[0].startsWith("cannot store a new key: ")) << lines[0].toStdString();
    // A different reason shows that the write failed this time and not the wrapping, which was
    // switched back on.
    EXPECT_NE(lines[0], "cannot store a new key: DPAPI failed");
}

TEST_F(Vault, SealedFilesReadBack)
{
    load();
    QFile::remove(log());
    struct Case
    {
        const char *name;
        QByteArray text;
    };
    // The cases cover empty text, characters of several bytes, a name without extension and a path
    // whose folders do not exist yet, which seal_file has to create.
    const Case cases[] = {
        { "empty.json", "" },
        { "passwords.json", R"({"a":"пароль 🔑"})" },
        { "llm-key", "sk-test-123" },
        { "deep/missing/folder/visits.json", "[1,2,3]" },
    };
    for (const auto &c : cases) {
        ASSERT_TRUE(settings::seal_file(t.file(c.name), c.text).ok()) << c.name;
        const QByteArray disk = t.read(c.name);
        // Sealing adds 36 bytes, the 8 of the marker among them, to the UTF-8 length: the empty
        // text gives 36 bytes and "[1,2,3]" gives 43.
        EXPECT_EQ(disk.size(), 36 + c.text.size()) << c.name;
        EXPECT_TRUE(disk.startsWith("VKVAULT1")) << c.name;
        // An empty byte array is contained in every other one, so the check would fail for the
        // empty text without meaning anything.
        if (!c.text.isEmpty()) {
            EXPECT_FALSE(disk.contains(c.text)) << c.name;
        }
        EXPECT_EQ(settings::read_sealed_text(t.file(c.name), false), QString::fromUtf8(c.text));
    }
    // A fresh nonce every time.
    ASSERT_TRUE(settings::seal_file(t.file("again"), "same").ok());
    const QByteArray first = t.read("again");
    ASSERT_TRUE(settings::seal_file(t.file("again"), "same").ok());
    // Equal texts must not give equal files, or the disk would show that nothing changed between
    // two saves.
    EXPECT_NE(t.read("again"), first);
    EXPECT_EQ(settings::read_sealed_text(t.file("again"), false), "same");
    // No temporary file stays behind and nothing was logged.
    EXPECT_EQ(QDir(t.path()).entryList(QDir::Files),
        (QStringList { "again", "empty.json", "llm-key", "passwords.json" }));
    EXPECT_FALSE(QFileInfo::exists(log()));
}

TEST_F(Vault, DamagedSealedFilesReadAsNothing)
{
    load();
    QFile::remove(log());
    ASSERT_TRUE(settings::seal_file(t.file("f.json"), "{\"k\":1}").ok());
    const QByteArray good = t.read("f.json");
    // Starts behind the 8 marker bytes, because a file with a changed marker no longer counts as
    // sealed and would take the plain text path. Every later byte is covered by the check on
    // decryption.
    for (int i = 8; i < good.size(); ++i) {
        QByteArray bad = good;
        // Flips one bit in a new copy of the good bytes, so each round tests a single damaged
        // position.
        bad[i] = char(bad[i] ^ 0x01);
        t.write("f.json", bad);
        EXPECT_FALSE(settings::read_sealed_text(t.file("f.json"), true)) << i;
    }
    // Cuts from the marker alone up to 35 bytes, one less than the 36 of a sealed empty text. They
    // must be refused as damage without reading past the end.
    for (int size : { 8, 19, 20, 35 }) {
        t.write("short.json", good.left(size));
        EXPECT_FALSE(settings::read_sealed_text(t.file("short.json"), true)) << size;
    }
    const QStringList lines = log_texts(t, false);
    EXPECT_EQ(lines.count("f.json: cannot be decrypted with this key"), good.size() - 8);
    EXPECT_EQ(lines.count("short.json: cannot be decrypted with this key"), 4);
    // One line per failed read and no others. The 7 bytes of text make a file of 43, so 35 flipped
    // positions and 4 short files give 39 lines.
    EXPECT_EQ(lines.size(), good.size() - 8 + 4);
}

// The second argument of read_sealed_text decides whether plain text found on disk is sealed in
// place. The text returned is the same either way.
TEST_F(Vault, PlainFilesAreSealedOnlyWhenAsked)
{
    load();
    QFile::remove(log());
    t.write("history/plain.json", "[\"x\"]");
    EXPECT_EQ(settings::read_sealed_text(t.file("history/plain.json"), false), "[\"x\"]");
    EXPECT_EQ(t.read("history/plain.json"), "[\"x\"]");
    EXPECT_EQ(settings::read_sealed_text(t.file("history/plain.json"), true), "[\"x\"]");
    EXPECT_TRUE(t.read("history/plain.json").startsWith("VKVAULT1"));
    EXPECT_EQ(settings::read_sealed_text(t.file("history/plain.json"), false), "[\"x\"]");
    EXPECT_EQ(log_texts(t), QStringList { "plain.json: plain text encrypted" });

    // The bytes ff and fe occur nowhere in valid UTF-8, so this can be neither a sealed file nor
    // plain text. It is refused but left on disk.
    t.write("bad-utf8", "\xff\xfe{}");
    EXPECT_FALSE(settings::read_sealed_text(t.file("bad-utf8"), true));
    EXPECT_EQ(t.read("bad-utf8"), "\xff\xfe{}");
    // A missing file also reads as nothing, but adds no line to the log, as the list below shows.
    EXPECT_FALSE(settings::read_sealed_text(t.file("missing.json"), true));
    EXPECT_EQ(log_texts(t, false),
        (QStringList { "plain.json: plain text encrypted", "bad-utf8: not UTF-8 text, not used" }));
    // Not lost: the next write moves it aside first.
    ASSERT_TRUE(settings::seal_file(t.file("bad-utf8"), "{}").ok());
    EXPECT_EQ(t.read("bad-utf8.bad"), "\xff\xfe{}");
}

TEST_F(Vault, NoKeyReadsPlainOnlyAndWritesNothing)
{
    load();
    ASSERT_TRUE(settings::seal_file(t.file("sealed.json"), "{}").ok());
    const QByteArray sealed = t.read("sealed.json");
    // Both flags are needed: the stored key no longer opens and is given up, and then the new key
    // cannot be wrapped. With the first flag alone the start would end with a fresh key.
    fake.layer->fail_unprotect = true;
    fake.layer->fail_protect = true;
    QFile::remove(t.file("secure/vault.key.bad"));
    load();
    ASSERT_FALSE(settings::vault_has_key());
    QFile::remove(log());

    t.write("plain.json", "[1]");
    // Sealing is asked for but impossible, so the text is still returned and the file stays plain.
    EXPECT_EQ(settings::read_sealed_text(t.file("plain.json"), true), "[1]");
    EXPECT_EQ(t.read("plain.json"), "[1]");
    EXPECT_FALSE(settings::read_sealed_text(t.file("sealed.json"), true));
    auto r = settings::seal_file(t.file("sealed.json"), "new");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "no encryption key");
    EXPECT_EQ(t.read("sealed.json"), sealed);
    // Only the read of the sealed file is logged. The refused save reports through its result
    // instead.
    EXPECT_EQ(log_texts(t), QStringList { "sealed.json : encrypted, but there is no key" });
}

TEST_F(Vault, FailingWriteKeepsTheSealedFile)
{
    load();
    ASSERT_TRUE(settings::seal_file(t.file("index.json"), "old").ok());
    const QByteArray before = t.read("index.json");
    core::Result<void> r;
    {
        // The old file has 36 + 3 = 39 bytes and is within the limit, while the new one would need
        // 36 + 4096 = 4132, so the write breaks off partway.
        FileSizeLimit limit(64);
        r = settings::seal_file(t.file("index.json"), QByteArray(4096, 'x'));
    }
    EXPECT_FALSE(r.ok());
    EXPECT_FALSE(r.error().empty());
    EXPECT_EQ(t.read("index.json"), before);
    // The old file must be all that is left: no half-written temporary file and no copy set aside
    // for a save that failed.
    EXPECT_EQ(QDir(t.path()).entryList(QDir::Files), QStringList { "index.json" });
}

TEST_F(Vault, FileUnderAReplacedKeyIsMovedAsideBeforeItIsOverwritten)
{
    load();
    ASSERT_TRUE(settings::seal_file(t.file("passwords.json"), "[\"old logins\"]").ok());
    const QByteArray old = t.read("passwords.json");
    // The key file becomes unreadable: the next run makes a new key.
    fake.layer->owner = "user-b";
    load();
    ASSERT_TRUE(settings::vault_has_key());
    // Reading alone does not move the file. The copy is made by the save that would otherwise
    // destroy the only bytes the old key can open.
    EXPECT_FALSE(settings::read_sealed_text(t.file("passwords.json"), true));
    ASSERT_TRUE(settings::seal_file(t.file("passwords.json"), "[]").ok());
    EXPECT_EQ(t.read("passwords.json.bad"), old);
    EXPECT_EQ(settings::read_sealed_text(t.file("passwords.json"), false), "[]");
    // Only the first overwrite moves it aside.
    ASSERT_TRUE(settings::seal_file(t.file("passwords.json"), "[1]").ok());
    // After the first save the file opens with the current key, so there is nothing left to rescue
    // and the copy must keep the old bytes.
    EXPECT_EQ(t.read("passwords.json.bad"), old);
}

// The flag of dpapi_crypt picks the direction: true wraps and false unwraps. Failure comes back as
// an empty optional, not as empty bytes.
TEST_F(Vault, DataProtectionWrapsAndFails)
{
    fake.layer->fail_unprotect = true;
    EXPECT_FALSE(settings::dpapi_crypt("abc", false));
    fake.layer->fail_unprotect = false;
    const auto wrapped = settings::dpapi_crypt("abc", true);
    ASSERT_TRUE(wrapped);
    EXPECT_EQ(settings::dpapi_crypt(*wrapped, false), QByteArray("abc"));
}

TEST_F(Vault, EveryCopyKeptAsideStaysAndTheLossNamesItsOwn)
{
    // Two ways a damaged file is kept: by its reader at once, or by the first save over a
    // sealed file this run cannot open. Damaged twice, each keeps both copies.
    struct Case
    {
        const char *how;
        std::function<void(const QString &path)> keep;
    } cases[] = {
        { "kept by its reader",
            [](const QString &path) {
                EXPECT_FALSE(settings::read_sealed_text(path, true));
                settings::keep_lost_file(path, "Настройки");
            } },
        { "kept by the next save",
            [](const QString &path) {
                EXPECT_FALSE(settings::read_sealed_text(path, true));
                ASSERT_TRUE(settings::seal_file(path, "{}").ok());
            } },
    };
    // Each way gets its own folder, so the names start again at store.json.bad.
    for (const Case &c : cases) {
        TempFolder folder;
        const QString path = folder.file("store.json");
        load();
        (void)settings::take_store_losses();
        // Sealed bytes the key does not open, then bytes that are not text at all.
        const QByteArray first = QByteArray(settings::k_vault_magic) + QByteArray(40, 'x');
        const QByteArray second = "\xff\xfe damaged again";
        folder.write("store.json", first);
        c.keep(path);
        folder.write("store.json", second);
        c.keep(path);
        EXPECT_EQ(folder.read("store.json.bad"), first) << c.how;
        EXPECT_EQ(folder.read("store.json.bad.1"), second) << c.how;
        const auto losses = settings::take_store_losses();
        // Reports are compared for the reader's way only. For the save, the two copies on disk are
        // what is checked.
        if (std::string(c.how) == "kept by its reader") {
            ASSERT_EQ(losses.size(), 2u) << c.how;
            EXPECT_EQ(losses[0].kept_at, folder.file("store.json.bad"));
            EXPECT_EQ(losses[1].kept_at, folder.file("store.json.bad.1"));
            EXPECT_TRUE(losses[1].moved);
        }
    }
}

TEST_F(Vault, ACopyThatCannotBeMadeLeavesTheFileWhereItIs)
{
    load();
    (void)settings::take_store_losses();
    // No name beside it is short enough for a copy: the file stays, and nothing replaces it.
    const QString name = QString(252, 's');
    const QByteArray damaged = QByteArray(settings::k_vault_magic) + QByteArray(40, 'x');
    const QString path = t.write(name, damaged);
    EXPECT_FALSE(settings::read_sealed_text(path, true));
    settings::keep_lost_file(path, "Настройки");
    const auto losses = settings::take_store_losses();
    ASSERT_EQ(losses.size(), 1u);
    EXPECT_FALSE(losses[0].moved);
    EXPECT_EQ(losses[0].kept_at, QFileInfo(path).absoluteFilePath());
    // The save has to fail here, because overwriting would lose the only copy of the damaged
    // bytes.
    EXPECT_FALSE(settings::seal_file(path, "{}").ok());
    EXPECT_EQ(t.read(name), damaged);
}

TEST_F(Vault, AKeyStillBeingWrittenIsWaitedForNotTakenForDamage)
{
    // Where the file system makes no hard links, another process writes its new key at its name
    // with the folder's lock held: what is there until it lets go is part of that key.
    const QByteArray blob = *fake.layer->protect(QByteArray(32, 'k'));
    // From an empty file to one that lacks its last byte. Each of these would look like a damaged
    // key to a reader that did not wait.
    for (const int written : { 0, 5, 20, int(blob.size()) - 1 }) {
        SCOPED_TRACE(written);
        QDir().mkpath(secure());
        QFile::remove(t.file("secure/vault.key"));
        QFile::remove(log());
        // The lock is taken before the partial key appears, so load() cannot meet those bytes
        // unlocked. The pointer lets the thread release it at a chosen moment.
        auto writer = std::make_unique<core::FolderLock>(secure());
        ASSERT_TRUE(writer->status().ok());
        t.write("secure/vault.key", blob.left(written));
        std::thread rest([&] {
            // The pause gives load() time to reach the partial file while the lock is still held.
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            QFile f(t.file("secure/vault.key"));
            ASSERT_TRUE(f.open(QIODevice::Append));
            f.write(blob.mid(written));
            // Closing flushes the rest to disk before the lock goes. In the other order a waiting
            // reader could still see a partial key.
            f.close();
            writer.reset();
        });
        load();
        // The thread uses this round's variables by reference, so it must end before they go out
        // of scope.
        rest.join();
        EXPECT_TRUE(settings::vault_has_key());
        EXPECT_EQ(t.read("secure/vault.key"), blob);
        // Hidden files are listed too, so a leftover lock or temporary file with a leading dot
        // would show up here.
        EXPECT_EQ(
            QDir(secure()).entryList(QDir::Files | QDir::Hidden), QStringList { "vault.key" });
        EXPECT_FALSE(QFileInfo::exists(log())) << "nothing to note: the key is the one written";
        EXPECT_FALSE(settings::take_key_loss());
    }
}
