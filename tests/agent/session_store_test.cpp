// The chat folder: sealed chat files and their index, damaged files, failed writes and two
// processes saving into one folder at once.
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>

#include <functional>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "agent/session_store.h"
#include "settings/fake_protection.h"
#include "settings/vault.h"
#include "support/temp_folder.h"

namespace velok::agent {
namespace {

using test::TempFolder;

// A turn adds two log entries, of which one has the type "user", so user_turns is the count
// expected in the index: 2 turns give a log of 4 and a count of 2. "updated" is the same for every
// chat made here, so a test that needs another time sets it itself.
json chat(const std::string &id, std::string title = "Задача", int user_turns = 1)
{
    json log = json::array();
    for (int i = 0; i < user_turns; ++i) {
        log.push_back({ { "type", "user" }, { "text", "вопрос" } });
        log.push_back(
            { { "type", "text" }, { "id", "a" + std::to_string(i) }, { "text", "ответ" } });
    }
    return json { { "id", id }, { "title", std::move(title) }, { "updated", 1700000000500 },
        { "created", 1700000000000 }, { "log", log },
        { "messages", json::array({ { { "role", "user" }, { "content", "вопрос" } } }) } };
}

// The ids in list order; "?" stands for an entry without one, so a comparison fails visibly.
std::vector<std::string> ids(const json &index)
{
    std::vector<std::string> out;
    for (const json &e : index)
        out.push_back(e.value("id", "?"));
    return out;
}

struct Sessions : ::testing::Test
{
    TempFolder t;
    // Replaces the key protection for the length of a test. As a member it is in place before
    // SetUp() loads the key.
    test::FakeProtectionScope fake;

    void SetUp() override
    {
        // The key's folder has to exist before the key is loaded. Without a key the store refuses
        // to save, so the fixture stops right here if there is none.
        QDir().mkpath(t.file("secure"));
        settings::load_vault_key(t.file("secure"), t.file("vault.log"), {});
        ASSERT_TRUE(settings::vault_has_key());
    }
    QString folder() const { return t.file("chat"); }
    // Makes a new store from what lies on disk, which is how the tests play a second run of the
    // program.
    std::shared_ptr<SessionStore> load() const { return load_sessions(folder()); }
    // Reads the file itself and not a store's memory, so a test can tell the two apart. Parsing is
    // told not to throw: an unreadable file gives null and bad JSON a discarded value, and the
    // comparison fails instead.
    json index_on_disk() const
    {
        auto text = settings::read_sealed_text(t.file("chat/index.json"), false);
        return text ? json::parse(text->toStdString(), nullptr, false) : json();
    }
};

TEST_F(Sessions, ChatsRoundTripSealedWithSortedKeysAndTheIndexCountsRequests)
{
    auto store = load();
    EXPECT_EQ(store->list_sessions(), json::array());
    EXPECT_FALSE(t.exists("chat")); // loading makes no folder
    ASSERT_TRUE(store->save_session(chat("lq2x9a1b", "Первый", 2)).ok());

    // Sealed on disk, compact, every object's members in key order.
    EXPECT_TRUE(t.read("chat/lq2x9a1b.json").startsWith(settings::k_vault_magic));
    // The title must not be found in clear in any file of the folder, the index included.
    EXPECT_TRUE(t.files_containing("chat", "Первый").isEmpty());
    const auto text = settings::read_sealed_text(t.file("chat/lq2x9a1b.json"), false);
    ASSERT_TRUE(text);
    // Key order shows twice here: created, id, log on the outside, and "text" before "type" in the
    // log entry, although chat() builds them the other way round.
    EXPECT_TRUE(text->startsWith(
        QStringLiteral("{\"created\":1700000000000,\"id\":\"lq2x9a1b\",\"log\":[{\"text\":")));
    EXPECT_FALSE(text->contains(QLatin1Char('\n')));

    const json expected_entry = { { "count", 2 }, { "created", 1700000000000 },
        { "id", "lq2x9a1b" }, { "title", "Первый" }, { "updated", 1700000000500 } };
    EXPECT_EQ(store->list_sessions(), json::array({ expected_entry }));
    EXPECT_EQ(index_on_disk(), json::array({ expected_entry }));
    EXPECT_EQ(index_on_disk().front().dump(), expected_entry.dump()); // the member order too

    const json back = store->get_session("lq2x9a1b");
    // Both sides are sorted first, because the stored text has its members in key order and chat()
    // does not.
    EXPECT_EQ(to_sorted(back["messages"]), to_sorted(chat("lq2x9a1b")["messages"]));
    EXPECT_EQ(back["log"].size(), 4u);

    // A fresh run reads the same index.
    EXPECT_EQ(load()->list_sessions(), store->list_sessions());
}

TEST_F(Sessions, SavingAgainMovesTheChatToTheFrontWithItsNewValues)
{
    auto store = load();
    ASSERT_TRUE(store->save_session(chat("a")).ok());
    ASSERT_TRUE(store->save_session(chat("b")).ok());
    // A second save of "a" without "created" and "title", and with a log entry whose type is
    // "USER" in capitals.
    json again = chat("a", "Новое", 3);
    again.erase("created");
    again.erase("title");
    again["log"].push_back({ { "type", "USER" } });
    ASSERT_TRUE(store->save_session(again).ok());
    const json index = store->list_sessions();
    EXPECT_EQ(ids(index), (std::vector<std::string> { "a", "b" }));
    // Three "user" entries count and "USER" does not. The missing fields become 0 and an empty
    // title; they are not carried over from the old index entry.
    EXPECT_EQ(index[0]["count"], 3);
    EXPECT_EQ(index[0]["created"], 0);
    EXPECT_EQ(index[0]["title"], "");

    // A log that is not a list does not stop the save; it counts as zero requests.
    json no_log = chat("c");
    no_log["log"] = "not a list";
    ASSERT_TRUE(store->save_session(no_log).ok());
    EXPECT_EQ(store->list_sessions()[0]["count"], 0);
}

// A save of only what changed: the file keeps the stored head and takes the rest; the file is then
// the same as a save of the whole chat, and a head the file does not hold, or a file saved by
// someone else since (another "updated"), fails and changes nothing.
TEST_F(Sessions, ASaveOfTheTailKeepsTheStoredHeadAndEqualsAWholeSave)
{
    auto store = load();
    ASSERT_TRUE(store->save_session(chat("a", "Задача", 2)).ok()); // log of 4, 1 message
    ASSERT_TRUE(store->save_session(chat("b")).ok());

    // Log entries 0 to 2 stay as stored. Entry 3, the second answer, has changed, and 4 and 5 are
    // new.
    json whole = chat("a", "Задача", 3); // log of 6
    whole["updated"] = 1700000009999;
    whole["log"][3]["text"] = "ответ целиком"; // an answer that went on streaming
    whole["messages"].push_back({ { "role", "assistant" }, { "content", "ответ" } });
    json tail = whole;
    // The tail starts at the first entry that changed and not at the first new one, so the stored
    // entry 3 is replaced: 3 kept and 3 sent make 6.
    tail["log"] = json(whole["log"].begin() + 3, whole["log"].end());
    tail["messages"] = json::array({ whole["messages"][1] });
    // The numbers are the log entries kept, the messages kept and the "updated" of the file being
    // continued. The last is the old time, not the new one that the tail itself carries.
    ASSERT_TRUE(store->save_session_tail(tail, { 3, 1, 1700000000500 }).ok());
    EXPECT_EQ(to_sorted(store->get_session("a")), to_sorted(whole));
    EXPECT_EQ(ids(store->list_sessions()), (std::vector<std::string> { "a", "b" }));
    EXPECT_EQ(store->list_sessions()[0]["count"], 3);
    EXPECT_EQ(store->list_sessions()[0]["updated"], 1700000009999);

    // Nothing new: the same chat again.
    json none = whole;
    // Empty lists with heads of 6 and 2 cover the whole chat, and the expected time is now that of
    // the save above.
    none["log"] = json::array();
    none["messages"] = json::array();
    ASSERT_TRUE(store->save_session_tail(none, { 6, 2, 1700000009999 }).ok());
    EXPECT_EQ(to_sorted(store->get_session("a")), to_sorted(whole));

    // The stored chat has 6 log entries and 2 messages, so a head of 7 or of 3 asks for more than
    // there is. A null time does not match a stored one, and a chat that was never saved cannot be
    // continued even from an empty head. A bad id has its own message.
    const struct
    {
        const char *id;
        size_t log, messages;
        json updated;
        const char *error;
    } refused[] = {
        { "a", 7, 2, 1700000009999, "the stored chat is not the one this save continues" },
        { "a", 6, 3, 1700000009999, "the stored chat is not the one this save continues" },
        // The head is there, but another window saved the chat after this page's last save.
        { "a", 3, 1, 1700000000500, "the stored chat is not the one this save continues" },
        { "a", 3, 1, json(), "the stored chat is not the one this save continues" },
        { "never-saved", 0, 0, json(), "the stored chat is not the one this save continues" },
        { "bad id", 0, 0, json(), "bad session id" },
    };
    for (const auto &c : refused) {
        json s = tail;
        s["id"] = c.id;
        const auto saved = store->save_session_tail(s, { c.log, c.messages, c.updated });
        ASSERT_FALSE(saved.ok()) << c.id << " " << c.log << " " << c.messages;
        EXPECT_EQ(saved.error(), c.error);
    }
    // Checked after all the refusals: the chat is as it was, and the unknown id has left no file.
    EXPECT_EQ(to_sorted(store->get_session("a")), to_sorted(whole));
    EXPECT_FALSE(t.exists("chat/never-saved.json"));
}

TEST_F(Sessions, BadIdsTouchNothing)
{
    auto store = load();
    // One bad thing per case: 65 characters, no characters, a dot, a path, letters outside ASCII,
    // a number for an id, and a value that is no object at all.
    for (const json &bad : { json(chat(std::string(65, 'x'))), json(chat("")), json(chat("a.b")),
             json(chat("../x")), json(chat("чат")), json { { "id", 5 } }, json("lonely") }) {
        const auto saved = store->save_session(bad);
        ASSERT_FALSE(saved.ok()) << bad.dump();
        EXPECT_EQ(saved.error(), "bad session id");
    }
    // The id is checked before the folder is made, so a refused save leaves nothing behind.
    EXPECT_FALSE(t.exists("chat"));
    EXPECT_EQ(store->get_session("../secure/vault"), json());
    store->delete_session("a/b");
    EXPECT_FALSE(t.exists("chat"));
    // 64 characters is the longest id accepted, one fewer than the refused one above.
    ASSERT_TRUE(store->save_session(chat(std::string(64, 'Z'))).ok());
}

TEST_F(Sessions, TheThreeHundredAndFirstChatDropsTheOldestAndItsFile)
{
    auto store = load();
    // Saves c0 to c300, all with the same "updated", so the order comes from the saving alone. The
    // 301st save pushes out c0, the first one saved, and c1 becomes the last in the list.
    for (int i = 0; i < 301; ++i)
        ASSERT_TRUE(store->save_session(chat("c" + std::to_string(i))).ok());
    const json index = store->list_sessions();
    ASSERT_EQ(index.size(), 300u);
    EXPECT_EQ(index.front()["id"], "c300");
    EXPECT_EQ(index.back()["id"], "c1");
    // The file goes together with the entry; otherwise a rebuild of the index would find the chat
    // again.
    EXPECT_FALSE(t.exists("chat/c0.json"));
    EXPECT_TRUE(t.exists("chat/c1.json"));
    EXPECT_EQ(index_on_disk().size(), 300u);
}

TEST_F(Sessions, DeletingRemovesTheFileAndTheEntry)
{
    auto store = load();
    ASSERT_TRUE(store->save_session(chat("keep")).ok());
    ASSERT_TRUE(store->save_session(chat("gone")).ok());
    store->delete_session("gone");
    EXPECT_FALSE(t.exists("chat/gone.json"));
    EXPECT_EQ(ids(store->list_sessions()), std::vector<std::string> { "keep" });
    EXPECT_EQ(store->get_session("gone"), json());
    // Deleting an id that does not exist leaves the list on disk as it was.
    store->delete_session("never-there");
    EXPECT_EQ(ids(index_on_disk()), std::vector<std::string> { "keep" });
}

TEST_F(Sessions, DamagedChatFilesGiveNullAndPlainOnesAreSealed)
{
    // Not sealed and in no index, yet it can be asked for by its id.
    t.write("chat/old.json", R"({"id":"old","title":"plain"})");
    auto store = load();
    // A plain chat file is read and sealed where it lies.
    EXPECT_EQ(store->get_session("old")["title"], "plain");
    EXPECT_TRUE(t.read("chat/old.json").startsWith(settings::k_vault_magic));
    // Written after the store was loaded, so the damage is met when the chat is asked for.
    t.write("chat/broken.json", "{\"id\":");
    EXPECT_EQ(store->get_session("broken"), json());
}

TEST_F(Sessions, AChatThatNoLongerOpensIsKeptAsideAndToldOnce)
{
    // damage gets the path and the sealed bytes as they were written; is_copy checks that the
    // thing set aside is the damaged one itself and not a remade file.
    struct Case
    {
        const char *what;
        std::function<void(const QString &path, const QByteArray &whole)> damage;
        std::function<bool(const QString &kept)> is_copy; // the copy is what was found
    } cases[] = {
        { "truncated",
            [](const QString &p, const QByteArray &whole) {
                // Opening for writing empties the file first, so half of the sealed bytes is what
                // remains.
                QFile f(p);
                ASSERT_TRUE(f.open(QIODevice::WriteOnly));
                f.write(whole.left(whole.size() / 2));
            },
            [](const QString &k) { return QFileInfo(k).isFile() && QFileInfo(k).size() > 0; } },
        { "emptied",
            [](const QString &p, const QByteArray &) {
                QFile f(p);
                ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
            },
            [](const QString &k) { return QFileInfo(k).isFile() && QFileInfo(k).size() == 0; } },
        { "random bytes",
            [](const QString &p, const QByteArray &) {
                QFile f(p);
                ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
                f.write(QByteArray::fromHex("9307fe0041") + "random");
            },
            [](const QString &k) {
                QFile f(k);
                return f.open(QIODevice::ReadOnly)
                    && f.readAll() == QByteArray::fromHex("9307fe0041") + "random";
            } },
        { "a JSON value of the wrong type",
            [](const QString &p, const QByteArray &) {
                QFile f(p);
                ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
                // Valid JSON but a list, 14 bytes long, which is the size the check below looks
                // for.
                f.write("[\"not a chat\"]");
            },
            [](const QString &k) { return QFileInfo(k).size() == 14; } },
        { "a link",
            [](const QString &p, const QByteArray &) {
                // The link itself must be moved aside, not the file it points to; hence the check
                // for a link at the new name.
                QFile::remove(p);
                ASSERT_TRUE(QFile::link(QStringLiteral("/etc/hostname"), p));
            },
            [](const QString &k) { return QFileInfo(k).isSymLink(); } },
        { "a folder",
            [](const QString &p, const QByteArray &) {
                // The inner folder shows that the directory was moved with its contents.
                QFile::remove(p);
                ASSERT_TRUE(QDir().mkpath(p + "/inside"));
            },
            [](const QString &k) { return QFileInfo(k + "/inside").isDir(); } },
        { "not a regular file",
            [](const QString &p, const QByteArray &) {
                // Opening a pipe for reading waits until somebody writes to it, so the store has
                // to find out what kind of file it is before it opens it.
                QFile::remove(p);
                ASSERT_EQ(::mkfifo(QFile::encodeName(p).constData(), 0600), 0);
            },
            [](const QString &k) {
                // lstat looks at the name without opening it, so the test does not hang on the
                // pipe either.
                struct stat st = {};
                return ::lstat(QFile::encodeName(k).constData(), &st) == 0 && S_ISFIFO(st.st_mode);
            } },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Each case has a folder of its own, while the key loaded in SetUp() serves them all.
        TempFolder folder;
        {
            // The writer is gone before the damage is done, so the store under test starts from
            // the disk.
            auto writer = load_sessions(folder.file("chat"));
            ASSERT_TRUE(writer->save_session(chat("chat-3", "Третий")).ok());
            ASSERT_TRUE(writer->save_session(chat("chat-4", "Четвёртый")).ok());
        }
        const QString path = folder.file("chat/chat-3.json");
        c.damage(path, folder.read("chat/chat-3.json"));
        (void)settings::take_store_losses();
        auto store = load_sessions(folder.file("chat"));
        // The index is whole, so the damaged chat is still listed after loading; its file is found
        // to be bad when it is asked for.
        EXPECT_EQ(ids(store->list_sessions()), (std::vector<std::string> { "chat-4", "chat-3" }));
        EXPECT_EQ(store->get_session("chat-3"), json());
        // Kept as it was found, and the user told which chat and where the copy lies.
        const QString kept = folder.file("chat/chat-3.json.bad");
        EXPECT_TRUE(c.is_copy(kept));
        const auto losses = settings::take_store_losses();
        ASSERT_EQ(losses.size(), 1u);
        // The store's name is a pattern and the item fills its {0}, here with the title taken from
        // the index.
        EXPECT_EQ(losses[0].store, "Чат «{0}»");
        EXPECT_EQ(losses[0].item, "Третий");
        EXPECT_EQ(losses[0].kept_at, QFileInfo(kept).absoluteFilePath());
        EXPECT_TRUE(losses[0].moved);
        // Once: asked again, the chat is still not there, and nothing more is told.
        EXPECT_EQ(store->get_session("chat-3"), json());
        EXPECT_TRUE(settings::take_store_losses().empty());
        // The chat beside it still opens.
        EXPECT_EQ(store->get_session("chat-4")["title"], "Четвёртый");
    }
}

TEST_F(Sessions, AChatThisRunCannotOpenStaysInPlaceAndIsToldOnce)
{
    {
        auto writer = load();
        ASSERT_TRUE(writer->save_session(chat("sealed", "Запечатанный")).ok());
    }
    // The sealed bytes, to compare with at the end.
    const QByteArray sealed = t.read("chat/sealed.json");
    // Both ways must fail: the stored key cannot be opened, and no new one can be protected in its
    // place. Loading again then leaves the process without the key that SetUp() had loaded.
    fake.layer->fail_unprotect = true;
    fake.layer->fail_protect = true;
    settings::load_vault_key(t.file("secure"), t.file("vault.log"), {});
    ASSERT_FALSE(settings::vault_has_key());
    (void)settings::take_store_losses();
    // Its list does not open either: the chats are looked for in their files, and the one that
    // does not open is told at once.
    auto keyless = load();
    // Taken straight after loading and before any chat is asked for, so both losses were found by
    // the load itself, the list first.
    const auto losses = settings::take_store_losses();
    ASSERT_EQ(losses.size(), 2u);
    EXPECT_EQ(losses[0].store, "Список чатов");
    EXPECT_EQ(losses[1].store, "Чат «{0}»");
    EXPECT_EQ(losses[1].item, "sealed") << "no list to take its title from";
    // Without a key the file may still be whole, so it is not set aside as damaged: kept_at is its
    // own place, and a run that has the key can read it.
    EXPECT_FALSE(losses[1].moved);
    EXPECT_EQ(losses[1].kept_at, QFileInfo(t.file("chat/sealed.json")).absoluteFilePath());
    EXPECT_EQ(keyless->get_session("sealed"), json());
    EXPECT_TRUE(settings::take_store_losses().empty()) << "told once";
    EXPECT_EQ(t.read("chat/sealed.json"), sealed);
}

TEST_F(Sessions, ADamagedIndexIsRebuiltFromTheChatFilesAndKeptAsideOnce)
{
    {
        auto writer = load();
        // Its own "updated" lets the check of list[1] below show that the rebuilt entry took its
        // values from the chat file.
        json older = chat("older", "Первый");
        older["updated"] = 1700000000100;
        ASSERT_TRUE(writer->save_session(older).ok());
        ASSERT_TRUE(writer->save_session(chat("newer", "Второй", 3)).ok());
    }
    // Chat files that give no chat are left out of the list.
    t.write("chat/broken.json", "{\"id\":");
    // Readable JSON that is not an object, so it gives no chat either.
    t.write("chat/list.json", "[1]");
    const QByteArray whole = t.read("chat/index.json");
    // In turn: an object for a list, entries that are no objects, a list with one bad id, an empty
    // file, plain JSON cut short, a sealed file three bytes short, and the seal's opening mark
    // with filler behind it. In the third case one bad id spoils the whole list; the good entry is
    // not taken from it.
    const QByteArray cases[] = {
        R"({"id":"old"})",
        "[1,2,3]",
        R"([{"id":"newer"},{"id":"../secure/vault"}])",
        "",
        "[{\"id\":\"new",
        whole.left(whole.size() - 3),
        QByteArray(settings::k_vault_magic) + QByteArray(40, 'x'),
    };
    bool first_load = true;
    for (const QByteArray &damaged : cases) {
        SCOPED_TRACE(damaged.toStdString());
        // The copy from the round before is removed, so this round's copy can take the plain .bad
        // name that is checked below.
        QFile::remove(t.file("chat/index.json.bad"));
        t.write("chat/index.json", damaged);
        settings::load_vault_key(t.file("secure"), t.file("vault.log"), {});
        settings::take_store_losses(); // only this load's
        auto store = load();
        const json list = store->list_sessions();
        ASSERT_EQ(ids(list), (std::vector<std::string> { "newer", "older" }));
        EXPECT_EQ(list[0]["title"], "Второй");
        // The count is worked out again from the log in the chat file.
        EXPECT_EQ(list[0]["count"], 3);
        EXPECT_EQ(list[1]["updated"], 1700000000100);
        // The damaged file is kept aside at once, and the loss is told once.
        EXPECT_FALSE(QFileInfo::exists(t.file("chat/index.json")));
        EXPECT_EQ(t.read("chat/index.json.bad"), damaged);
        // So are the chat files that give no chat, the first time they are found.
        const auto losses = settings::take_store_losses();
        std::vector<std::string> told;
        for (const auto &loss : losses)
            told.push_back(loss.store + " " + loss.item.toStdString());
        // The first round tells three losses. By then broken.json and list.json have been moved
        // aside, so later rounds find just the damaged index. With no list to give a title, their
        // ids are told.
        if (first_load)
            EXPECT_EQ(told,
                (std::vector<std::string> {
                    "Список чатов ", "Чат «{0}» broken", "Чат «{0}» list" }));
        else
            EXPECT_EQ(told, std::vector<std::string> { "Список чатов " });
        ASSERT_FALSE(losses.empty());
        EXPECT_EQ(losses[0].kept_at, QFileInfo(t.file("chat/index.json.bad")).absoluteFilePath());
        EXPECT_TRUE(losses[0].moved);
        EXPECT_EQ(t.read("chat/broken.json.bad"), "{\"id\":");
        first_load = false;

        // The next save writes the rebuilt list; the copy kept aside stays as it was.
        ASSERT_TRUE(store->save_session(chat("third")).ok());
        EXPECT_EQ(ids(index_on_disk()), (std::vector<std::string> { "third", "newer", "older" }));
        EXPECT_EQ(t.read("chat/index.json.bad"), damaged);
        ASSERT_TRUE(store->save_session(chat("fourth")).ok());
        EXPECT_EQ(t.read("chat/index.json.bad"), damaged);
        // Both are deleted so that the next round again finds two chats. Left in place, they would
        // join the rebuilt list and change the number in the log line counted below.
        store->delete_session("third");
        store->delete_session("fourth");
    }
    // Seven damaged files, each rebuilt and logged once.
    EXPECT_EQ(QString::fromUtf8(t.read("vault.log"))
                  .count("index.json: cannot be read, rebuilt from 2 chat files"),
        7);
}

TEST_F(Sessions, FailedWritesAreReportedAndTheIndexCatchesUp)
{
    auto store = load();
    // The chat file cannot be written: the save fails and the index stays as it was.
    QDir().mkpath(t.file("chat/blocked.json"));
    // A folder stands where the chat file should go, so the write fails.
    const auto blocked = store->save_session(chat("blocked"));
    ASSERT_FALSE(blocked.ok());
    EXPECT_FALSE(blocked.error().empty());
    EXPECT_EQ(store->list_sessions(), json::array());

    // The index cannot be written (a folder stands at its name and cannot be moved aside):
    // reported, kept here and written with the next save.
    QDir().mkpath(t.file("chat/index.json"));
    QDir().mkpath(t.file("chat/index.json.bad/taken"));
    // Takes the numbered names up to 9999 as well, so the store finds no free name to move the
    // blocking folder to.
    for (int n = 1; n < 10000; ++n)
        QDir().mkpath(t.file("chat/index.json.bad." + QString::number(n)));
    // Set around this one save, so that an unexpected warning elsewhere is not allowed through.
    qputenv("VELOK_TEST_ALLOW_WARNINGS", "1"); // the store logs the failed index
    const auto unindexed = store->save_session(chat("first"));
    qunsetenv("VELOK_TEST_ALLOW_WARNINGS");
    ASSERT_FALSE(unindexed.ok());
    // The save reports a failure, yet the store lists the chat in memory, and that is what lets a
    // later save write it out.
    EXPECT_EQ(ids(store->list_sessions()), std::vector<std::string> { "first" });
    QDir(t.file("chat/index.json")).removeRecursively();
    QDir(t.file("chat/index.json.bad")).removeRecursively();
    for (int n = 1; n < 10000; ++n)
        QDir().rmdir(t.file("chat/index.json.bad." + QString::number(n)));
    // Saving "second" writes the whole list, and so brings "first" to the disk too.
    ASSERT_TRUE(store->save_session(chat("second")).ok());
    EXPECT_EQ(ids(index_on_disk()), (std::vector<std::string> { "second", "first" }));

    // A chat folder that cannot be made: the system's text.
    t.write("file", "x");
    // "file" is a regular file, so no folder can be made beneath it.
    auto nowhere = load_sessions(t.file("file/chat"));
    const auto refused = nowhere->save_session(chat("x"));
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), "Not a directory");
}

TEST_F(Sessions, WithoutAKeyNothingIsSavedOrRead)
{
    auto store = load();
    ASSERT_TRUE(store->save_session(chat("sealed")).ok());
    // The key can neither be opened nor replaced by a new one.
    fake.layer->fail_unprotect = true;
    fake.layer->fail_protect = true;
    settings::load_vault_key(t.file("secure"), t.file("vault.log"), {});
    ASSERT_FALSE(settings::vault_has_key());
    auto keyless = load();
    // The index is sealed as well, so without the key the list is empty although the chat's file
    // is still there.
    EXPECT_EQ(keyless->list_sessions(), json::array());
    EXPECT_EQ(keyless->get_session("sealed"), json());
    const auto saved = keyless->save_session(chat("other"));
    ASSERT_FALSE(saved.ok());
    // The save is refused instead of writing the chat unsealed.
    EXPECT_EQ(saved.error(), "no encryption key");
}

// One side of the two-process case: saves chats into the folder it is given.
TEST(SessionWriter, SavesIntoTheGivenFolder)
{
    // The variable is set by the two-process case below. In an ordinary run it is empty and the
    // test skips itself.
    const QString folder = qEnvironmentVariable("VELOK_TEST_CHAT_DIR");
    if (folder.isEmpty())
        GTEST_SKIP() << "runs as a child of the two-process case";
    // The child is a process of its own, so it needs its own fake layer. It then loads the key
    // from the parent's folder, so that both writers and the parent can open each other's files.
    test::FakeProtectionScope fake;
    settings::load_vault_key(qEnvironmentVariable("VELOK_TEST_SECURE_DIR"),
        QDir(folder).filePath(QStringLiteral("../vault.log")), {});
    ASSERT_TRUE(settings::vault_has_key());
    auto store = load_sessions(folder);
    // The prefix keeps the ids of the two writers apart: p0 to p39 and q0 to q39.
    const std::string prefix = qEnvironmentVariable("VELOK_TEST_CHAT_PREFIX").toStdString();
    for (int i = 0; i < 40; ++i)
        ASSERT_TRUE(store->save_session(chat(prefix + std::to_string(i))).ok());
}

TEST_F(Sessions, TwoProcessesSavingAtOnceKeepEachOthersChatsListed)
{
    // A chat saved before both start, which each process has in its own index.
    ASSERT_TRUE(load()->save_session(chat("early")).ok());
    // Held by pointer because a QProcess can be neither copied nor moved.
    std::vector<std::unique_ptr<QProcess>> writers;
    for (const char *prefix : { "p", "q" }) {
        auto p = std::make_unique<QProcess>();
        // Starts from the parent's environment, so the child keeps whatever the test binary needs
        // to run.
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("VELOK_TEST_CHAT_DIR", folder());
        env.insert("VELOK_TEST_SECURE_DIR", t.file("secure"));
        env.insert("VELOK_TEST_CHAT_PREFIX", prefix);
        p->setProcessEnvironment(env);
        p->setProcessChannelMode(QProcess::ForwardedChannels);
        // Runs this same test binary again with a filter that picks the writer alone. start() does
        // not wait for the child to finish, so both run at the same time.
        p->start(QCoreApplication::applicationFilePath(),
            { QStringLiteral("--gtest_filter=SessionWriter.*") });
        writers.push_back(std::move(p));
    }
    for (auto &p : writers) {
        ASSERT_TRUE(p->waitForFinished(60000));
        // A skipped test also exits with 0, so this does not prove that the children saved
        // anything; the count of 81 below does.
        EXPECT_EQ(p->exitCode(), 0);
    }
    const json index = load()->list_sessions();
    std::vector<std::string> listed = ids(index);
    // One early chat and 40 from each of two writers. A process that wrote its own index over the
    // other's would leave fewer.
    EXPECT_EQ(listed.size(), 81u);
    // Sorted first, because both the search for neighbouring duplicates and the binary search
    // below depend on it.
    std::sort(listed.begin(), listed.end());
    EXPECT_TRUE(std::unique(listed.begin(), listed.end()) == listed.end());
    for (const char *prefix : { "p", "q" })
        for (int i = 0; i < 40; ++i)
            EXPECT_TRUE(
                std::binary_search(listed.begin(), listed.end(), prefix + std::to_string(i)))
                << prefix << i;
}

} // namespace
} // namespace velok::agent
