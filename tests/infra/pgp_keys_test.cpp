/*
 * Checks how a PGP key pair and its passphrase are saved, read back, cleared and taken over from a
 * sync answer. Each test gets a vault key and a page storage whose file lies in a temporary
 * folder. A save is judged from two sides: the map held in `storage`, and a fresh copy loaded from
 * disk by `reread()`. Pointing the storage at an impossible path makes writes fail while the
 * earlier file stays readable, which shows what a failed save or clear leaves behind.
 */
#include <gtest/gtest.h>

#include "infra/pgp_keys.h"
#include "settings/fake_protection.h"
#include "settings/vault.h"
#include "support/temp_folder.h"

using namespace velok;
using namespace velok::infra;
using velok::test::FakeProtectionScope;
using velok::test::TempFolder;

namespace {

struct PgpKeys : ::testing::Test
{
    TempFolder t;
    FakeProtectionScope fake;
    PageStorage storage;

    void SetUp() override
    {
        // Puts a file into `secure` so that the folder exists before the vault key is loaded from
        // it.
        t.write("secure/.keep", "");
        settings::load_vault_key(t.file("secure"), t.file("logs/vault.log"), {});
        // A fatal failure in SetUp makes gtest skip the test body, so no test runs without a key.
        ASSERT_TRUE(settings::vault_has_key());
        storage.path = t.file("secure/mirelo-storage.json");
    }
    // A path whose folder is a file: every write fails and leaves the old file.
    void break_writes() { storage.path = t.write("blocker", "x") + "/mirelo-storage.json"; }
    // Reads the original path, not `storage.path`, so after break_writes() it still shows the last
    // file that was written.
    PageStorage reread() const { return load_page_storage(t.file("secure/mirelo-storage.json")); }
};

} // namespace

TEST_F(PgpKeys, SetGetAndClearGoThroughTheSealedFile)
{
    // Keys that were not saved read as null, while the empty passphrase saved below reads back as
    // "", so absent and empty stay distinct.
    EXPECT_EQ(load_pgp_keys(storage),
        json({ { "publicKey", nullptr }, { "privateKey", nullptr }, { "passphrase", nullptr } }));
    // An unrelated entry, there to show that saving and clearing keys leave the rest of the
    // storage alone.
    storage.entries["other"] = "kept";
    ASSERT_TRUE(save_pgp_keys(storage, "PUB", "PRIV", ""));
    EXPECT_EQ(load_pgp_keys(reread()),
        json({ { "publicKey", "PUB" }, { "privateKey", "PRIV" }, { "passphrase", "" } }));
    EXPECT_TRUE(t.files_containing("secure", "PRIV").isEmpty()) << "stored in the clear";

    ASSERT_TRUE(clear_pgp_keys(storage));
    const PageStorage after = reread();
    EXPECT_EQ(load_pgp_keys(after)["privateKey"], nullptr);
    EXPECT_EQ(after.entries.at("other"), "kept");
    // Clearing what is not there still succeeds.
    EXPECT_TRUE(clear_pgp_keys(storage));
}

TEST_F(PgpKeys, AFailedWriteLeavesTheOldPairWhole)
{
    ASSERT_TRUE(save_pgp_keys(storage, "PUB1", "PRIV1", "pass1"));
    break_writes();
    EXPECT_FALSE(save_pgp_keys(storage, "PUB2", "PRIV2", "pass2"));
    // Neither the map the pages read nor the file mixes the two pairs.
    EXPECT_EQ(load_pgp_keys(storage),
        json({ { "publicKey", "PUB1" }, { "privateKey", "PRIV1" }, { "passphrase", "pass1" } }));
    EXPECT_EQ(load_pgp_keys(reread())["publicKey"], "PUB1");
    // A clear that cannot be written is reported, and the keys stay where they would return.
    EXPECT_FALSE(clear_pgp_keys(storage));
    EXPECT_EQ(load_pgp_keys(storage)["privateKey"], "PRIV1");
}

TEST_F(PgpKeys, TheSyncAnswerIsCheckedBeforeAnythingIsStored)
{
    struct Case
    {
        QByteArray body;
        const char *error;
    };
    // A blank body counts as no answer at all. Anything else must be an object with three string
    // fields: a missing passphrase and the number 1 are both refused, while the empty string is
    // accepted below.
    const Case cases[] = {
        { "", k_keys_not_received },
        { " \n\t", k_keys_not_received },
        { "<html>", k_keys_unreadable },
        { "[]", k_keys_unreadable },
        { R"({"detail": "Unauthorized"})", k_keys_unreadable },
        { R"({"private_key": "a", "public_key": "b", "passphrase": 1})", k_keys_unreadable },
        { R"({"private_key": "a", "public_key": "b"})", k_keys_unreadable },
    };
    for (const Case &c : cases) {
        const auto r = parse_synced_keys(c.body);
        ASSERT_FALSE(r.ok()) << c.body.toStdString();
        EXPECT_EQ(r.error(), c.error) << c.body.toStdString();
    }
    const auto keys = parse_synced_keys(
        R"({"private_key": "PRIV", "public_key": "PUB", "passphrase": "", "extra": 1})");
    ASSERT_TRUE(keys.ok());
    EXPECT_EQ(keys->private_key, "PRIV");
    EXPECT_EQ(keys->passphrase, "");
}

TEST_F(PgpKeys, SyncNeverReplacesADifferentLocalPrivateKey)
{
    ASSERT_TRUE(save_pgp_keys(storage, "PUB-local", "PRIV-local", "p"));
    // SyncedKeys takes the private key first, but save_pgp_keys takes the public key first. All
    // are plain texts, so swapped arguments would still compile.
    const SyncedKeys remote { "PRIV-remote", "PUB-remote", "q" };
    const auto refused = store_synced_keys(storage, remote);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), k_keys_other_private);
    EXPECT_EQ(load_pgp_keys(reread())["privateKey"], "PRIV-local");

    // The same private key takes the service's other entries.
    ASSERT_TRUE(store_synced_keys(storage, { "PRIV-local", "PUB-new", "p2" }).ok());
    EXPECT_EQ(load_pgp_keys(reread()),
        json({ { "publicKey", "PUB-new" }, { "privateKey", "PRIV-local" },
            { "passphrase", "p2" } }));

    // Once the local key is gone the service's pair is taken; a failed write is reported.
    ASSERT_TRUE(clear_pgp_keys(storage));
    break_writes();
    const auto unsaved = store_synced_keys(storage, remote);
    ASSERT_FALSE(unsaved.ok());
    EXPECT_EQ(unsaved.error(), k_keys_not_saved);
    EXPECT_EQ(load_pgp_keys(storage)["privateKey"], nullptr);
}
