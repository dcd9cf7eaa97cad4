/*
 * Runs loading and saving of the settings against real files in a temporary folder: settings.json
 * in plain text and the API key in a sealed file beside the vault key. A test lays out files or
 * the environment, calls load() as a program start would, often changes the store and saves, and
 * then looks at the bytes on disk or loads again. The vault key is state of the process, so the
 * fixture loads it before each test, and files have to be sealed before lose_key() takes it away.
 * Much of the checking is about what must stay untouched: damaged files, files that cannot be
 * opened, and changes made by another process.
 */
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>

#include <functional>
#include <gtest/gtest.h>

#include "settings/fake_protection.h"
#include "settings/file_size_limit.h"
#include "settings/settings_store.h"
#include "settings/vault.h"
#include "support/stopped_holder.h"
#include "support/temp_folder.h"

using namespace velok;
using settings::Settings;
using velok::test::FakeProtectionScope;
using velok::test::FileSizeLimit;
using velok::test::TempFolder;

namespace {

// Each test gets its own folder and vault key. The fake protection is a member, so it is in place
// before the constructor body opens the vault. The environment variable is saved by the member
// initialisers, which also run before the body unsets it.
struct Store : ::testing::Test
{
    TempFolder t;
    FakeProtectionScope fake;
    QByteArray old_env = qgetenv("ZARN_API_KEY");
    // Kept beside the value, because an empty value alone does not tell a variable that was set to
    // nothing from one that was not set.
    bool had_env = qEnvironmentVariableIsSet("ZARN_API_KEY");

    Store()
    {
        // A key in the environment of whoever runs the tests would otherwise turn up in each load
        // that finds no key file.
        qunsetenv("ZARN_API_KEY");
        open_vault();
    }
    ~Store() override
    {
        if (had_env)
            qputenv("ZARN_API_KEY", old_env);
        else
            qunsetenv("ZARN_API_KEY");
    }
    void open_vault() const
    {
        QDir().mkpath(t.file("secure"));
        settings::load_vault_key(t.file("secure"), t.file("vault.log"), {});
    }
    // Makes the protection fail both ways and loads the vault key again, which leaves the process
    // without one. The ASSERT leaves only this helper, not the test that called it. Call it after
    // sealing the files a test needs.
    void lose_key() const
    {
        fake.layer->fail_unprotect = true;
        fake.layer->fail_protect = true;
        settings::load_vault_key(t.file("secure"), t.file("vault.log"), {});
        ASSERT_FALSE(settings::vault_has_key());
    }
    QString json_path() const { return t.file("settings/settings.json"); }
    QString key_path() const { return t.file("secure/llm-key"); }
    // Stands for a fresh start of the program: the store it returns knows only what the files and
    // the environment give. The vault stays as it is.
    settings::SettingsStore load() const
    {
        return settings::load_settings(json_path(), key_path());
    }
    void write_json(const QByteArray &text) const { t.write("settings/settings.json", text); }
    // Opens the sealed file with the current vault key; the placeholder makes a missing or
    // unreadable key differ from the keys the tests expect.
    QString key_on_disk() const
    {
        return settings::read_sealed_text(key_path(), false).value_or("<none>");
    }
};

} // namespace

TEST_F(Store, FirstStartTakesDefaultsAndWritesNothing)
{
    const auto store = load();
    EXPECT_EQ(store.settings, Settings {});
    EXPECT_FALSE(t.exists("settings/settings.json"));
    EXPECT_FALSE(t.exists("secure/llm-key"));
}

TEST_F(Store, KeyInAnOldSettingsFileMovesIntoTheSealedKeyFile)
{
    // A different key is already sealed, so the test shows that the one in the settings file wins
    // and replaces it.
    ASSERT_TRUE(settings::seal_file(key_path(), "sk-older").ok());
    write_json(R"({"llmApiKey": "sk-from-json", "clearApiKey": true, "theme": "dark"})");
    const auto store = load();
    EXPECT_EQ(store.settings.llm_api_key, "sk-from-json");
    EXPECT_EQ(key_on_disk(), "sk-from-json");
    EXPECT_FALSE(t.read("secure/llm-key").contains("sk-from-json"));
    // No save was called: loading itself has rewritten the file without the key.
    const QByteArray text = t.read("settings/settings.json");
    EXPECT_FALSE(text.contains("sk-from-json"));
    EXPECT_FALSE(text.contains("clearApiKey"));
    // Read with the bare parser, which takes a missing flag for false, so true here means that the
    // flags were written to the file.
    auto back = settings::parse_settings(text.toStdString());
    ASSERT_TRUE(back.ok());
    EXPECT_TRUE(back->search_migrated);
    EXPECT_TRUE(back->llm_migrated);
    EXPECT_EQ(back->theme, "dark");
}

TEST_F(Store, SealedSettingsFileBecomesPlainAfterRepairs)
{
    // Each value needs another repair: the engine is migrated because the flag is missing, the
    // accent is put into lower case, and "DE" becomes the default "en" rather than "de".
    ASSERT_TRUE(settings::seal_file(
        json_path(), R"({"searchEngine": "duckduckgo", "accent": "#ABCDEF", "language": "DE"})")
                    .ok());
    const auto store = load();
    EXPECT_EQ(store.settings.search_engine, "findara");
    EXPECT_EQ(store.settings.accent, "#abcdef");
    EXPECT_EQ(store.settings.language, "en");
    // Equal to the plain text form, so the file is no longer sealed.
    EXPECT_EQ(t.read("settings/settings.json"), settings::settings_file_text(store.settings));
}

TEST_F(Store, DamagedFileIsKeptAsideOnceAndTheDefaultsAreUsed)
{
    t.write("elsewhere.json", R"({"theme": "dark"})");
    // Each make() puts one kind of damage at the path of the settings file; the steps below are
    // the same for all five.
    const struct
    {
        const char *name;
        std::function<void()> make;
    } cases[] = {
        { "broken JSON", [&] { write_json("{\"theme\": \"dark\",}"); } },
        { "not UTF-8", [&] { write_json("{\"theme\": \"\xff\"}"); } },
        { "cut short", [&] { write_json("{\"theme\": \"da"); } },
        { "sealed, but no settings inside",
            [&] { ASSERT_TRUE(settings::seal_file(json_path(), "[1, 2]").ok()); } },
        { "a link to another file",
            [&] {
                QDir().mkpath(t.file("settings"));
                QFile::link(t.file("elsewhere.json"), json_path());
            } },
    };
    for (const auto &c : cases) {
        // Clears what the row before left. For a link this removes the link and not the file it
        // names. The log has to go as well, or an old line would satisfy the check on it.
        QFile::remove(json_path());
        QFile::remove(json_path() + ".bad");
        QFile::remove(t.file("vault.log"));
        c.make();
        // Asked before loading, because loading moves the file or link away.
        const bool link = QFileInfo(json_path()).isSymLink();
        // Reading follows a link, so in that row these are the bytes of the other file, and they
        // are found again through the moved link.
        const QByteArray before = t.read("settings/settings.json");
        auto store = load();
        EXPECT_EQ(store.settings, Settings {}) << c.name;
        EXPECT_FALSE(QFileInfo::exists(json_path())) << c.name;
        EXPECT_EQ(t.read("settings/settings.json.bad"), before) << c.name;
        // The link itself is moved; a copy of its target under the new name would fail here.
        EXPECT_EQ(QFileInfo(json_path() + ".bad").isSymLink(), link) << c.name;
        EXPECT_TRUE(t.read("vault.log")
                        .contains("settings.json: cannot be read, kept as settings.json.bad; the "
                                  "defaults are used"))
            << c.name;
        // The first save writes fresh settings and leaves the kept copy alone.
        store.settings.theme = "light";
        settings::save_settings(store);
        EXPECT_EQ(load().settings.theme, "light") << c.name;
        EXPECT_EQ(t.read("settings/settings.json.bad"), before) << c.name;
    }
    // The file the link named was neither read nor written.
    EXPECT_EQ(t.read("elsewhere.json"), R"({"theme": "dark"})");
}

TEST_F(Store, SealedFileThisRunCannotOpenIsNotTakenForDamage)
{
    ASSERT_TRUE(settings::seal_file(json_path(), R"({"theme": "dark"})").ok());
    // Taken while the vault is still open. Without the key, a sealed file cannot be told from a
    // damaged one by its contents, so it has to stay byte for byte where it is.
    const QByteArray sealed = t.read("settings/settings.json");
    lose_key();
    // The returned store does not matter here, only what loading does to the disk.
    load();
    EXPECT_EQ(t.read("settings/settings.json"), sealed);
    EXPECT_FALSE(t.exists("settings/settings.json.bad"));
}

TEST_F(Store, WhereTheKeyComesFrom)
{
    // The key file comes before the environment. White space is trimmed from the file but not from
    // the variable, and a variable that is not UTF-8 counts as no key.
    const struct
    {
        const char *name;
        // No value means that there is no file, which is not the same as an empty file.
        std::optional<QByteArray> key_file; // plain text on disk
        std::optional<QByteArray> env;
        std::string expected;
    } cases[] = {
        { "key file trimmed", QByteArray("sk-file\n  \t"), std::nullopt, "sk-file" },
        { "key file wins", QByteArray("sk-file"), QByteArray("sk-env"), "sk-file" },
        { "environment, not trimmed", std::nullopt, QByteArray(" sk-env "), " sk-env " },
        { "empty environment", std::nullopt, QByteArray(""), "" },
        { "environment not UTF-8", std::nullopt, QByteArray("sk-\xff"), "" },
        { "nothing", std::nullopt, std::nullopt, "" },
    };
    for (const auto &c : cases) {
        // The row before may have left a file here, since loading seals a plain key in place.
        QFile::remove(key_path());
        if (c.key_file)
            t.write("secure/llm-key", *c.key_file);
        // Set or unset in each row, so a value does not carry over to the next.
        if (c.env)
            qputenv("ZARN_API_KEY", *c.env);
        else
            qunsetenv("ZARN_API_KEY");
        const auto store = load();
        EXPECT_EQ(store.settings.llm_api_key, c.expected) << c.name;
        if (c.key_file) { // a plain key file is sealed where it lies
            EXPECT_TRUE(t.read("secure/llm-key").startsWith("VKVAULT1")) << c.name;
        }
    }
}

TEST_F(Store, OlderPlainKeyFileIsTakenOnlyWhenItLooksLikeAKey)
{
    // A text that would pass as a key if the link to it were followed.
    t.write("elsewhere", "sk-linked");
    // Each of these could be something other than a key that happens to lie at this path. Sealing
    // it would make it unreadable to its owner, so it is moved aside instead.
    const struct
    {
        const char *name;
        std::function<void()> make;
    } cases[] = {
        { "a JSON file", [&] { t.write("secure/llm-key", "{\n  \"key\": \"sk-json\"\n}\n"); } },
        { "two lines", [&] { t.write("secure/llm-key", "sk-one\nsk-two\n"); } },
        { "a control character", [&] { t.write("secure/llm-key", "sk-\x01key"); } },
        { "one line too long", [&] { t.write("secure/llm-key", QByteArray(4097, 'k')); } },
        // A large file is not even read.
        { "a large file", [&] { t.write("secure/llm-key", QByteArray(200 * 1024, 'k')); } },
        { "a link to another file", [&] { QFile::link(t.file("elsewhere"), key_path()); } },
    };
    for (const auto &c : cases) {
        QFile::remove(key_path());
        QFile::remove(key_path() + ".bad");
        c.make();
        const bool link = QFileInfo(key_path()).isSymLink();
        // For a link there are no bytes to compare; what counts is that the link itself was moved
        // and its target left alone.
        const QByteArray before = link ? QByteArray() : t.read("secure/llm-key");
        auto store = load();
        EXPECT_EQ(store.settings.llm_api_key, "") << c.name;
        // Not sealed as a key, and not lost: kept aside as it was found, before any save.
        EXPECT_FALSE(QFileInfo(key_path()).exists() || QFileInfo(key_path()).isSymLink()) << c.name;
        EXPECT_EQ(QFileInfo(key_path() + ".bad").isSymLink(), link) << c.name;
        if (!link) {
            EXPECT_EQ(t.read("secure/llm-key.bad"), before) << c.name;
        }
        // The store holds no key now, and saving an empty key removes the key file, so this shows
        // that the kept copy is not removed with it.
        settings::save_settings(store);
        // exists() follows a link and says no when its target is gone, so isSymLink() is asked
        // too.
        EXPECT_FALSE(QFileInfo(key_path()).exists() || QFileInfo(key_path()).isSymLink()) << c.name;
        if (!link) {
            EXPECT_EQ(t.read("secure/llm-key.bad"), before) << c.name;
        }
    }
    EXPECT_EQ(t.read("elsewhere"), "sk-linked");
    // One line of key text, white space around it aside, is still taken and sealed.
    QFile::remove(key_path());
    // The blanks in front and the Windows line end are trimmed, which leaves a single line.
    t.write("secure/llm-key", "  sk-proj-Ab12_cd34-EF56\r\n");
    EXPECT_EQ(load().settings.llm_api_key, "sk-proj-Ab12_cd34-EF56");
    EXPECT_TRUE(t.read("secure/llm-key").startsWith("VKVAULT1"));
}

TEST_F(Store, UnchangedKeyIsNotWrittenAgain)
{
    auto store = load();
    store.settings.llm_api_key = "sk-1";
    settings::save_settings(store);
    // The bytes of the first sealing, against which both later saves are compared.
    const QByteArray sealed = t.read("secure/llm-key");
    // Each write is a fresh sealing (a new nonce): equal bytes mean no write.
    store.settings.theme = "dark";
    settings::save_settings(store);
    EXPECT_EQ(t.read("secure/llm-key"), sealed);
    EXPECT_EQ(load().settings.theme, "dark");
    // A changed key has to be written, or the equal bytes above could come from a save that does
    // not write keys at all.
    store.settings.llm_api_key = "sk-2";
    settings::save_settings(store);
    EXPECT_NE(t.read("secure/llm-key"), sealed);
    EXPECT_EQ(key_on_disk(), "sk-2");
}

TEST_F(Store, KeyFromTheEnvironmentIsSealedByTheNextSave)
{
    qputenv("ZARN_API_KEY", "sk-env");
    auto store = load();
    // Loading uses the key from the environment but does not store it; that is left to the save.
    EXPECT_FALSE(t.exists("secure/llm-key"));
    settings::save_settings(store);
    EXPECT_EQ(key_on_disk(), "sk-env");
    // With the variable gone, the next load can find the key only in the sealed file.
    qunsetenv("ZARN_API_KEY");
    EXPECT_EQ(load().settings.llm_api_key, "sk-env");
}

TEST_F(Store, Migrations)
{
    const std::string deepseek = settings::k_former_llm_base_url;
    // The former address is replaced only together with the old default model and only without the
    // migration flag; then the model is emptied too. Slashes at the end are ignored, so "/" and
    // "//" still match, but upper case does not, and an address of slashes alone stays as it is.
    // The engine "duckduckgo" is replaced only while its flag is missing, whereas an unknown
    // engine is replaced even with the flag set.
    const struct
    {
        std::string file;
        std::string engine, base, model;
    } cases[] = {
        { R"({"searchEngine": "duckduckgo"})", "findara", settings::k_default_llm_base_url, "" },
        { R"({"searchEngine": "duckduckgo", "searchMigrated": true})", "duckduckgo",
            settings::k_default_llm_base_url, "" },
        { R"({"searchEngine": "altavista", "searchMigrated": true})", "findara",
            settings::k_default_llm_base_url, "" },
        { R"({"llmBaseUrl": ")" + deepseek + R"(/", "llmModel": "deepseek-chat"})", "findara",
            settings::k_default_llm_base_url, "" },
        { R"({"llmBaseUrl": ")" + deepseek + R"(//", "llmModel": "deepseek-chat"})", "findara",
            settings::k_default_llm_base_url, "" },
        { R"({"llmBaseUrl": ")" + deepseek + R"(", "llmModel": "deepseek-coder"})", "findara",
            deepseek, "deepseek-coder" },
        { R"({"llmBaseUrl": "HTTPS://API.DEEPSEEK.COM", "llmModel": "deepseek-chat"})", "findara",
            "HTTPS://API.DEEPSEEK.COM", "deepseek-chat" },
        { R"({"llmBaseUrl": ")" + deepseek
                + R"(", "llmModel": "deepseek-chat", "llmMigrated": true})",
            "findara", deepseek, "deepseek-chat" },
        { R"({"llmBaseUrl": "//", "llmModel": "deepseek-chat"})", "findara", "//",
            "deepseek-chat" },
    };
    // The rows are built from the constant and would follow a change to it; the length is a check
    // that does not.
    EXPECT_EQ(deepseek.size(), 24u);
    for (const auto &c : cases) {
        write_json(QByteArray::fromStdString(c.file));
        const auto s = load().settings;
        EXPECT_EQ(s.search_engine, c.engine) << c.file;
        EXPECT_EQ(s.llm_base_url, c.base) << c.file;
        EXPECT_EQ(s.llm_model, c.model) << c.file;
        // Set after each load, whether or not anything was replaced, so a later choice of the old
        // values is kept.
        EXPECT_TRUE(s.search_migrated && s.llm_migrated) << c.file;
    }
}

TEST_F(Store, SanitizingTable)
{
    // Names have to match exactly: "Dark" is refused and not put into lower case, and "EN" gives
    // "en" only because that is the default. The accent is the exception: "#" and six hex digits
    // in either case pass and are stored in lower case, while three digits or a blank at the end
    // do not.
    const struct
    {
        std::string field, value, expected;
    } cases[] = {
        { "theme", "Dark", "system" },
        { "theme", "light", "light" },
        { "tabStyle", "capsule", "classic" },
        { "tabStyle", "pill", "pill" },
        { "chromeStyle", "", "plain" },
        { "newtabBg", "aurora", "aurora" },
        { "newtabBg", "stars", "gradient" },
        { "language", "kk", "kk" },
        { "language", "EN", "en" },
        { "language", "be", "en" },
        { "accent", "#A1B2C3", "#a1b2c3" },
        { "accent", "#abc", "#e8572a" },
        { "accent", "a1b2c3", "#e8572a" },
        { "accent", "#a1b2cg", "#e8572a" },
        { "accent", "#a1b2c3 ", "#e8572a" },
    };
    for (const auto &c : cases) {
        Settings s;
        // Goes through the value form so that a row can name a field as the file does; the parser
        // hands the odd value on unchanged, and the repair is then done by sanitize_settings()
        // alone.
        auto value = settings::settings_to_value(s);
        value[c.field] = c.value;
        auto parsed = settings::parse_settings(value.dump());
        ASSERT_TRUE(parsed.ok());
        settings::sanitize_settings(*parsed);
        EXPECT_EQ(settings::settings_to_value(*parsed)[c.field], c.expected)
            << c.field << "=" << c.value;
    }
}

TEST_F(Store, SaveWritesBothFilesAndRemovesAnEmptyKey)
{
    auto store = load();
    store.settings.llm_api_key = "sk-1";
    // The save has to create the folder again.
    QDir(t.file("settings")).removeRecursively();
    settings::save_settings(store);
    EXPECT_EQ(key_on_disk(), "sk-1");
    EXPECT_EQ(t.read("settings/settings.json"), settings::settings_file_text(store.settings));
    // An empty key is not sealed as an empty text; its file is removed.
    store.settings.llm_api_key.clear();
    settings::save_settings(store);
    EXPECT_FALSE(t.exists("secure/llm-key"));
    // The full listing also shows that no temporary file stays behind.
    EXPECT_EQ(QDir(t.file("secure")).entryList(QDir::Files), QStringList { "vault.key" });
}

TEST_F(Store, FailingWritesKeepTheOldFiles)
{
    auto store = load();
    store.settings.llm_api_key = "sk-old";
    settings::save_settings(store);
    const QByteArray old_json = t.read("settings/settings.json");
    const QByteArray old_key = t.read("secure/llm-key");
    store.settings.theme = "dark";
    // A sealed key of this length cannot fit into the 256 bytes allowed below, so its write breaks
    // off part of the way.
    store.settings.llm_api_key = std::string(4096, 'k');
    {
        // The limit ends with this block, before the files are looked at.
        FileSizeLimit limit(256);
        settings::save_settings(store);
    }
    EXPECT_EQ(t.read("secure/llm-key"), old_key);
    EXPECT_EQ(t.read("settings/settings.json"), old_json);
    // Half-written files would show up in these listings. The names come sorted, as the expected
    // list has them.
    EXPECT_EQ(QDir(t.file("settings")).entryList(QDir::Files), QStringList { "settings.json" });
    EXPECT_EQ(
        QDir(t.file("secure")).entryList(QDir::Files), (QStringList { "llm-key", "vault.key" }));
}

TEST_F(Store, RunWithoutKeyKeepsWhatItCannotRead)
{
    // Both files are sealed while the vault is still open; lose_key() then turns them into files
    // this run cannot read.
    ASSERT_TRUE(settings::seal_file(key_path(), "sk-sealed").ok());
    ASSERT_TRUE(settings::seal_file(json_path(), R"({"theme": "dark"})").ok());
    const QByteArray sealed_key = t.read("secure/llm-key");
    const QByteArray sealed_json = t.read("settings/settings.json");
    lose_key();
    auto store = load();
    EXPECT_EQ(store.settings.theme, "system");
    EXPECT_EQ(store.settings.llm_api_key, "");
    // Gives the save something to write. It still must not replace the sealed file, because that
    // would swap settings the run could not read for defaults with one change.
    store.settings.accent = "#2e9d57";
    settings::save_settings(store);
    EXPECT_EQ(t.read("secure/llm-key"), sealed_key);
    EXPECT_EQ(t.read("settings/settings.json"), sealed_json);
}

TEST_F(Store, RunWithoutKeyKeepsAKeyItCannotSeal)
{
    // With a vault key, loading would move this key into the sealed file and rewrite the settings
    // without it.
    write_json(R"({"llmApiKey": "sk-plain-old"})");
    lose_key();
    auto store = load();
    EXPECT_EQ(store.settings.llm_api_key, "sk-plain-old");
    settings::save_settings(store);
    // The file text has no place for the key, so any rewrite would lose the only copy. The old
    // file therefore stays exactly as it was.
    EXPECT_EQ(t.read("settings/settings.json"), R"({"llmApiKey": "sk-plain-old"})");
    EXPECT_FALSE(t.exists("secure/llm-key"));
}

// The language the engine starts in is read from the file before the stores load, without the
// store key: what the settings would take, or the default where the file cannot tell.
TEST_F(Store, TheInterfaceLanguageIsReadAheadOfTheStores)
{
    EXPECT_EQ(settings::interface_language_in(json_path()), "en"); // no file yet
    const struct
    {
        const char *name;
        QByteArray text;
        const char *language;
    } cases[] = {
        { "a language", R"({"language": "de", "theme": "dark"})", "de" },
        { "Russian", R"({"language": "ru"})", "ru" },
        { "none given", R"({"theme": "dark"})", "en" },
        { "one not offered", R"({"language": "xx"})", "en" },
        { "a damaged file", R"({"language": "de")", "en" },
    };
    for (const auto &c : cases) {
        // load() is not called in between, so the language comes from the file as written, without
        // repairs saved by an earlier start.
        write_json(c.text);
        EXPECT_EQ(settings::interface_language_in(json_path()), c.language) << c.name;
    }
    // A sealed file (an older version's) waits for the store key.
    ASSERT_TRUE(settings::seal_file(json_path(), R"({"language": "de"})").ok());
    // The fixture's vault is open here, so the default shows that this reader does not make use of
    // it.
    EXPECT_EQ(settings::interface_language_in(json_path()), "en");
}

TEST_F(Store, TwoProcessesOnOneFolderKeepEachOthersChanges)
{
    // Two runs on one folder (a normal and a private window) load the same files, then each
    // changes something else; whoever saves last keeps the other's change, both ways round.
    struct Case
    {
        const char *what;
        std::function<void(Settings &)> first, second;
        std::function<void(const Settings &)> check;
    } cases[] = {
        { "two settings", [](Settings &s) { s.theme = "dark"; },
            [](Settings &s) { s.accent = "#2e9d57"; },
            [](const Settings &s) {
                EXPECT_EQ(s.theme, "dark");
                EXPECT_EQ(s.accent, "#2e9d57");
            } },
        { "two members of one object", [](Settings &s) { s.toolbar.position = "left"; },
            [](Settings &s) { s.toolbar.hidden = { "home" }; },
            [](const Settings &s) {
                EXPECT_EQ(s.toolbar.position, "left");
                EXPECT_EQ(s.toolbar.hidden, std::vector<std::string> { "home" });
            } },
        { "the key and a setting", [](Settings &s) { s.llm_api_key = "sk-second"; },
            [](Settings &s) { s.language = "de"; },
            [](const Settings &s) {
                EXPECT_EQ(s.llm_api_key, "sk-second");
                EXPECT_EQ(s.language, "de");
            } },
        { "one setting changed back", [](Settings &s) { s.welcome_done = true; },
            [](Settings &s) { s.theme = "system"; },
            [](const Settings &s) {
                EXPECT_TRUE(s.welcome_done);
                EXPECT_EQ(s.theme, "system");
            } },
    };
    for (const Case &c : cases) {
        for (bool first_saves_last : { false, true }) {
            SCOPED_TRACE(std::string(c.what) + (first_saves_last ? ", first last" : ""));
            // Both files are put back before each round, since the round before has changed them.
            write_json(R"({"theme": "light"})");
            ASSERT_TRUE(settings::seal_file(key_path(), "sk-first").ok());
            // Two stores in one process stand for the two runs. Both load before either saves, so
            // each holds the old value of what the other changes.
            auto a = load();
            auto b = load();
            c.first(a.settings);
            c.second(b.settings);
            // Only the order of saving is swapped; a always makes the first change and b the
            // second.
            auto &last = first_saves_last ? a : b;
            auto &earlier = first_saves_last ? b : a;
            ASSERT_TRUE(settings::save_settings(earlier).ok());
            ASSERT_TRUE(settings::save_settings(last).ok());
            // A save has to write what its own run changed since loading, not all it holds. In the
            // last row both load the theme "light" and b sets "system"; when a saves last it still
            // holds "light", but that is what it loaded, so "system" stands. The same goes for
            // single members of the toolbar.
            c.check(load().settings);
            // Whole and in the file's own layout, whatever the merge took from where.
            EXPECT_EQ(
                t.read("settings/settings.json"), settings::settings_file_text(load().settings));
            // A later save of the one that saved first undoes nothing either.
            ASSERT_TRUE(settings::save_settings(earlier).ok());
            // The store that saved first may still hold the other run's old value, and must not
            // take that for a change of its own.
            c.check(load().settings);
        }
    }
}

TEST_F(Store, ASaveThatDoesNotReachTheDiskSaysWhyAndTheNextOneWritesIt)
{
    auto store = load();
    // The limit ends when the lambda returns, so it covers just this one save.
    const auto save_within = [&](rlim_t bytes) {
        FileSizeLimit limit(bytes);
        return settings::save_settings(store);
    };
    store.settings.theme = "dark";
    // Sixteen bytes are too few for the settings text, so the write fails and no partial file may
    // remain.
    auto saved = save_within(16);
    ASSERT_FALSE(saved.ok());
    EXPECT_EQ(saved.error(), "write failed: File too large");
    EXPECT_FALSE(t.exists("settings/settings.json"));
    // Nothing changed since: the next save still writes what the last one could not.
    ASSERT_TRUE(settings::save_settings(store).ok());
    EXPECT_EQ(load().settings.theme, "dark");

    // The key does not fit, the settings do.
    store.settings.llm_api_key = "sk-" + std::string(4000, 'k');
    saved = save_within(2048);
    ASSERT_FALSE(saved.ok());
    EXPECT_EQ(saved.error(), "llm-key: write failed: File too large");
    EXPECT_FALSE(t.exists("secure/llm-key"));
    ASSERT_TRUE(settings::save_settings(store).ok());
    EXPECT_EQ(key_on_disk().toStdString(), store.settings.llm_api_key);

    // Another process of the folder is stopped while it holds the folder's lock.
    store.settings.accent = "#2e9d57";
    {
        test::StoppedHolder stopped(t.file("settings"));
        // Without the lock really held, the save would succeed and the rest of the block would
        // prove nothing.
        ASSERT_TRUE(stopped.holding());
        QElapsedTimer clock;
        clock.start();
        // The holder is stopped and will not let go by itself, so the save has to give up waiting
        // and return an error.
        saved = settings::save_settings(store);
        ASSERT_FALSE(saved.ok());
        EXPECT_EQ(
            saved.error(), "another process of the program holds the folder and does not let go");
        // The store keeps the reason as a note that something is still to be written.
        EXPECT_EQ(store.unsaved, saved.error()) << "tried again at exit";
        EXPECT_LT(clock.elapsed(), 5000) << "never a frozen window";
        // Loading works while the lock is held, and it finds the old accent because nothing was
        // written.
        EXPECT_EQ(load().settings.accent, Settings().accent);
    }
    // The holder is gone with its block, so the same store can now save the change it kept, which
    // also clears the note.
    ASSERT_TRUE(settings::save_settings(store).ok());
    EXPECT_EQ(load().settings.accent, "#2e9d57");
    EXPECT_TRUE(store.unsaved.empty());
}
