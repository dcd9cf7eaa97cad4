/*
 * Exercises import, load and delete of the infrastructure config and the page storage on real
 * files in a temporary folder, with the vault key wrapped by a fake protection layer. Each test
 * gets a fresh folder, key and InfraState, so none depends on another. The tests write plain
 * files, call the function, then compare three things: the state in memory, the raw bytes on disk
 * and the text the vault unseals. Error texts are compared whole, so changing the wording of a
 * message means changing it here too.
 */
#include <QElapsedTimer>
#include <QFile>

#include <gtest/gtest.h>

#include "infra/infra_files.h"
#include "settings/fake_protection.h"
#include "settings/vault.h"
#include "support/stopped_holder.h"
#include "support/temp_folder.h"

using namespace velok;
using namespace velok::infra;
using velok::test::FakeProtectionScope;
using velok::test::TempFolder;

namespace {

// Deliberately loose JSON: a byte-order mark, a comment, a trailing comma and a host in mixed
// case. Import has to accept it and lower the host to corp.example while keeping the text itself
// untouched.
const QByteArray k_config = "\xEF\xBB\xBF{ // ours\n \"host\": \"Corp.Example\", \"hash\": \"h\",\n"
                            " \"client_id\": \"c\", \"client_secret\": \"s\", }\n";
// The host differs from that of k_config, so a check on the host shows which of two files was
// loaded.
const QByteArray k_other
    = R"({"host":"other.example","hash":"h2","client_id":"c","client_secret":"s"})";

struct InfraFiles : ::testing::Test
{
    TempFolder t;
    FakeProtectionScope fake;
    InfraState state;

    void SetUp() override
    {
        // The placeholder files put both folders in place before the key is loaded from one and
        // the log goes to the other.
        t.write("secure/.keep", "");
        t.write("logs/.keep", "");
        // The fake layer is a member and so already active here. It is declared after the folder
        // and therefore destroyed before it.
        settings::load_vault_key(t.file("secure"), t.file("logs/vault.log"), {});
        ASSERT_TRUE(settings::vault_has_key());
        state.path = t.file("secure/infra.json");
    }
    QByteArray stored() const { return t.read("secure/infra.json"); }
    std::optional<QString> unsealed() const
    {
        return settings::read_sealed_text(t.file("secure/infra.json"), false);
    }
};

} // namespace

TEST_F(InfraFiles, ImportStoresTheTextSealedAndAsWritten)
{
    const QString chosen = t.write("chosen.json", k_config);
    ASSERT_TRUE(import_infra_config(state, chosen).ok());
    ASSERT_TRUE(state.config);
    EXPECT_EQ(state.config->host, "corp.example");
    EXPECT_TRUE(stored().startsWith(settings::k_vault_magic));
    // Comments kept; the reader drops the byte-order mark, the sealed bytes hold it still.
    EXPECT_EQ(unsealed().value().toUtf8(), k_config.mid(3));
    // The full k_config is counted, its three mark bytes included, so sealing adds exactly 8 + 12
    // + 16 = 36 bytes to the file as chosen.
    EXPECT_EQ(stored().size(), 8 + 12 + k_config.size() + 16);

    // A later start reads it back.
    InfraState later { state.path, {}, {} };
    // This state starts with the path alone, so the host can only come from the sealed file.
    load_infra_config(later, std::nullopt);
    EXPECT_EQ(later.config->host, "corp.example");
}

TEST_F(InfraFiles, FailedImportsLeaveEverythingAsItWas)
{
    // A good import first gives the failures something to damage: a config in memory and sealed
    // bytes on disk.
    ASSERT_TRUE(import_infra_config(state, t.write("a.json", k_other)).ok());
    const QByteArray before = stored();
    struct Case
    {
        QString path;
        std::string error;
    };
    const Case cases[] = {
        { t.file("missing.json"), "Не удалось прочитать конфиг" },
        { t.write("utf16.json", QByteArray("\xFF\xFE{\0}\0", 6)), "Не удалось прочитать конфиг" },
        // A text that is no JSON is placed where the user wrote it, comments counted.
        { t.write("bad.json", "// access\n{\n  \"host\": \"x.example\",\n  \"hash\" \"h\"\n}"),
            "Не удалось прочитать конфиг: ошибка JSON в строке 4, столбце 12" },
        { t.write("cut.json", "{"),
            "Не удалось прочитать конфиг: ошибка JSON в строке 1, столбце 2" },
        { t.write("nohash.json", R"({"host":"x.example"})"),
            "Не удалось прочитать конфиг: Missing or empty required field: hash" },
        { t.write("port.json",
              R"({"host":"x.example:1","hash":"h","client_id":"c","client_secret":"s"})"),
            "Не удалось прочитать конфиг: Invalid host name: x.example:1" },
    };
    for (const Case &c : cases) {
        auto r = import_infra_config(state, c.path);
        ASSERT_FALSE(r.ok()) << c.path.toStdString();
        EXPECT_EQ(r.error(), c.error);
        EXPECT_EQ(state.config->host, "other.example");
        EXPECT_EQ(stored(), before);
    }
}

TEST_F(InfraFiles, ImportWithoutKeyIsRefused)
{
    // A new key that cannot be wrapped leaves the run without one.
    fake.layer->fail_protect = true;
    // The folder must be a new one: secure already holds the key wrapped in SetUp, while secure-2
    // needs a fresh key and so runs into the failing wrap.
    settings::load_vault_key(t.file("secure-2"), t.file("logs/vault.log"), {});
    ASSERT_FALSE(settings::vault_has_key());
    auto r = import_infra_config(state, t.write("a.json", k_other));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "Не удалось сохранить конфиг: no encryption key");
    EXPECT_FALSE(t.exists("secure/infra.json"));
    EXPECT_FALSE(state.config);
}

TEST_F(InfraFiles, LoadStatesAndOverrides)
{
    // With no stored file yet, the absence is a normal state and not an error.
    load_infra_config(state, std::nullopt);
    EXPECT_FALSE(state.config);
    EXPECT_FALSE(state.error);

    // A plain stored file is sealed on this read; an override file never is.
    t.write("secure/infra.json", k_other);
    const QString override_path = t.write("override.json", k_config);
    // The override wins while a stored file exists, and that stored file stays plain because this
    // load does not read it.
    load_infra_config(state, override_path);
    EXPECT_EQ(state.config->host, "corp.example");
    EXPECT_EQ(t.read("override.json"), k_config);
    EXPECT_EQ(stored(), k_other);
    load_infra_config(state, std::nullopt);
    EXPECT_EQ(state.config->host, "other.example");
    EXPECT_TRUE(stored().startsWith(settings::k_vault_magic));

    // An empty override still counts: nothing is read at that start.
    load_infra_config(state, QString());
    EXPECT_FALSE(state.config);
    EXPECT_FALSE(state.error);

    t.write("broken.json", "[]");
    load_infra_config(state, t.file("broken.json"));
    EXPECT_EQ(state.error.value(), "JSON root is not an object");
    EXPECT_FALSE(state.config);

    // A lone 0xE9 byte is not valid UTF-8, so the load fails at reading, before JSON parsing, and
    // the error names the path.
    t.write("latin1.json", "{\"host\":\"\xE9\"}");
    load_infra_config(state, t.file("latin1.json"));
    EXPECT_EQ(state.error.value(), "cannot read " + t.file("latin1.json").toStdString());

    // Delete removes the stored file and clears both config and error, here the error left by the
    // latin1 load. The override file belongs to the user and stays.
    delete_infra_config(state);
    EXPECT_FALSE(t.exists("secure/infra.json"));
    EXPECT_FALSE(state.config || state.error);
    EXPECT_TRUE(t.exists("override.json"));
    delete_infra_config(state); // a missing file is fine
}

TEST_F(InfraFiles, PageStorageOfStringsOnly)
{
    // The key "a" appears twice and the later value wins, giving 3. Loading also seals the plain
    // file in place.
    t.write("secure/mirelo-storage.json", R"({"b":"2","a":"1","a":"3"})");
    PageStorage s = load_page_storage(t.file("secure/mirelo-storage.json"));
    EXPECT_EQ(s.entries, (std::map<std::string, std::string> { { "a", "3" }, { "b", "2" } }));
    EXPECT_TRUE(t.read("secure/mirelo-storage.json").startsWith(settings::k_vault_magic));

    // One value that is no string rejects the whole file: "a" is dropped along with "n". The path
    // is still set, so the empty storage knows its file.
    t.write("secure/other.json", R"({"a":"1","n":2})");
    PageStorage bad = load_page_storage(t.file("secure/other.json"));
    EXPECT_TRUE(bad.entries.empty());
    EXPECT_EQ(bad.path, t.file("secure/other.json"));
    EXPECT_TRUE(load_page_storage(t.file("secure/none.json")).entries.empty());
}

TEST_F(InfraFiles, PageStorageSaveThatMeetsAStoppedProcessFailsAndTheNextOneWritesIt)
{
    const QString path = t.file("secure/mirelo-storage.json");
    PageStorage s = load_page_storage(path);
    ASSERT_TRUE(set_page_storage(s, "a", "1").ok());
    {
        // The holder keeps the folder for this block only; the save after the block needs it gone.
        test::StoppedHolder stopped(t.file("secure"));
        ASSERT_TRUE(stopped.holding());
        QElapsedTimer clock;
        clock.start();
        const auto saved = set_page_storage(s, "b", "2");
        ASSERT_FALSE(saved.ok());
        EXPECT_EQ(
            saved.error(), "another process of the program holds the folder and does not let go");
        EXPECT_LT(clock.elapsed(), 5000) << "never a frozen window";
        EXPECT_NE(s.entries, s.saved) << "kept for the next write, and for the one at exit";
        // Reading works while the folder is held and shows the last successful write, without "b".
        EXPECT_EQ(
            load_page_storage(path).entries, (std::map<std::string, std::string> { { "a", "1" } }));
    }
    // No entry is set again: the retry writes the "b" that the failed save left in memory.
    ASSERT_TRUE(save_page_storage(s).ok());
    EXPECT_EQ(load_page_storage(path).entries,
        (std::map<std::string, std::string> { { "a", "1" }, { "b", "2" } }));
}
