/*
 * Checks how a key file of the user wraps and unwraps secrets, and how the vault's store key fares
 * when that file is damaged. The first protect call creates the key file, and the tests then
 * change the blob, the file's mode or its content and look at what protect, unprotect and
 * key_access answer. A key that cannot be used must lead to failure, not to a new key, because
 * older blobs open only with the old one. The last test carries this rule up to load_vault_key.
 */
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cstdlib>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "os/data_protection.h"
#include "settings/user_key_folder.h"
#include "settings/vault.h"
#include "support/temp_folder.h"

using namespace velok;
using velok::test::TempFolder;

namespace {

// The user-key layer with its key file in a fresh configuration folder and no session bus.
struct UserKey : ::testing::Test
{
    // Members are built in this order and destroyed in reverse: user_key needs the path from t,
    // and the temporary folder has to outlast it.
    TempFolder t;
    test::UserKeyFolder user_key { t.file("config") };
    os::UserKeyProtection layer;

    QString key_file() const { return *os::wrapping_key_file(); }
};

} // namespace

TEST_F(UserKey, WrapsForThisUserWithAPrivateKeyFile)
{
    const auto blob = layer.protect("thirty-two bytes of vault key...");
    ASSERT_TRUE(blob);
    EXPECT_FALSE(blob->contains("thirty-two"));
    EXPECT_EQ(layer.unprotect(*blob), QByteArray("thirty-two bytes of vault key..."));
    EXPECT_TRUE(key_file().startsWith(t.file("config")));
    struct stat st
    {
    };
    ASSERT_EQ(::stat(QFile::encodeName(key_file()).constData(), &st), 0);
    // The mask drops the file type bits and leaves the permissions: read and write for the owner,
    // nothing for others.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_size, 32);
    // The same key serves the next wrap: one key file, created once.
    const QByteArray key = t.read("config/velok-app/data-protection.key");
    ASSERT_TRUE(layer.protect("more"));
    EXPECT_EQ(t.read("config/velok-app/data-protection.key"), key);
}

TEST_F(UserKey, BlobsThatMustNotUnwrap)
{
    const QByteArray blob = *layer.protect("secret");
    QByteArray other_user = blob;
    // XOR with 1 changes the byte whatever the id is, so the case holds for any user running the
    // test.
    other_user[6] = char(other_user[6] ^ 0x01); // the owner's user id
    QByteArray flipped = blob;
    flipped[blob.size() - 1] = char(flipped[blob.size() - 1] ^ 0x80);
    QByteArray keyring_blob = blob;
    keyring_blob[5] = 'K'; // names a keyring that does not answer here
    const struct
    {
        const char *name;
        QByteArray blob;
    } cases[] = {
        { "empty", "" },
        { "truncated", blob.left(blob.size() - 1) },
        { "tag changed", flipped },
        { "another user", other_user },
        { "keyring gone", keyring_blob },
        { "foreign format", "DPAPI" + blob },
    };
    for (const auto &c : cases)
        EXPECT_FALSE(layer.unprotect(c.blob)) << c.name;
}

TEST_F(UserKey, LostOrExposedKeyFileIsNeverReplacedSilently)
{
    const QByteArray blob = *layer.protect("secret");
    // Readable by others: refused, and not replaced by a fresh key.
    ::chmod(QFile::encodeName(key_file()).constData(), 0644);
    EXPECT_FALSE(layer.unprotect(blob));
    EXPECT_FALSE(layer.protect("x"));
    ::chmod(QFile::encodeName(key_file()).constData(), 0600);
    // Restoring the mode is enough, which proves that the refused calls left the key's content
    // alone.
    EXPECT_EQ(layer.unprotect(blob), QByteArray("secret"));
    // Gone: unwrapping makes no new key.
    QFile::remove(key_file());
    EXPECT_FALSE(layer.unprotect(blob));
    // A fresh key could not open the old blob and would only hide the loss.
    EXPECT_FALSE(QFileInfo::exists(key_file()));
}

TEST_F(UserKey, NoConfigurationFolderMeansFailure)
{
    t.write("config", "a file where the folder should be");
    EXPECT_FALSE(layer.protect("x"));
}

TEST_F(UserKey, KeyAccessTellsADamagedKeyFromALostOne)
{
    using Access = os::DataProtection::KeyAccess;
    const QByteArray blob = *layer.protect("secret");
    EXPECT_EQ(layer.key_access(blob), Access::usable);
    QByteArray other_user = blob;
    other_user[6] = char(other_user[6] ^ 0x01);
    // key_access judges the key and not the blob: this one does not unwrap, yet its key is in
    // order.
    EXPECT_EQ(layer.key_access(other_user), Access::usable) << "the blob is at fault";
    ::chmod(QFile::encodeName(key_file()).constData(), 0644);
    EXPECT_EQ(layer.key_access(blob), Access::unavailable);
    ::chmod(QFile::encodeName(key_file()).constData(), 0600);
    t.write("config/velok-app/data-protection.key", "short");
    // Five bytes instead of 32 make the key unavailable, not missing, because the file is still
    // there and may be restored.
    EXPECT_EQ(layer.key_access(blob), Access::unavailable);
    QFile::remove(key_file());
    EXPECT_EQ(layer.key_access(blob), Access::missing);
    QByteArray keyring_blob = blob;
    keyring_blob[5] = 'K'; // a keyring that does not answer here
    EXPECT_EQ(layer.key_access(keyring_blob), Access::unavailable);
}

TEST_F(UserKey, DamagedWrappingKeyLeavesTheStoreKeyUntouched)
{
    QDir().mkpath(t.file("secure"));
    // The first load in an empty folder creates the store key and, to wrap it, the wrapping key
    // read below.
    settings::load_vault_key(t.file("secure"), t.file("vault.log"), {});
    ASSERT_TRUE(settings::vault_has_key());
    const QByteArray stored = t.read("secure/vault.key");
    const QByteArray wrapping = t.read("config/velok-app/data-protection.key");
    // One bad write cut the wrapping key short.
    t.write("config/velok-app/data-protection.key", wrapping.left(7));
    settings::load_vault_key(t.file("secure"), t.file("vault.log"), {});
    EXPECT_FALSE(settings::vault_has_key());
    EXPECT_EQ(t.read("secure/vault.key"), stored);
    // The stored key must not be set aside as bad when the fault lies in the key that wraps it.
    EXPECT_FALSE(t.exists("secure/vault.key.bad"));
    EXPECT_TRUE(t.read("vault.log").contains("no key: encrypted files are not read"));
    // With the wrapping key restored, the same store key opens.
    t.write("config/velok-app/data-protection.key", wrapping);
    ::chmod(QFile::encodeName(key_file()).constData(), 0600);
    // The mode was set again after the write because a key file readable by others is refused, and
    // this load would then fail for that reason.
    settings::load_vault_key(t.file("secure"), t.file("vault.log"), {});
    EXPECT_TRUE(settings::vault_has_key());
    EXPECT_EQ(t.read("secure/vault.key"), stored);
}
