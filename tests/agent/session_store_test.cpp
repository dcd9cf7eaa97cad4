// The chat folder: sealed chat files and their index, damaged files, failed writes and two
// processes saving into one folder at once.
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>

#include <gtest/gtest.h>

#include "agent/session_store.h"
#include "settings/fake_protection.h"
#include "settings/vault.h"
#include "support/temp_folder.h"

namespace velok::agent {
namespace {

using test::TempFolder;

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
    test::FakeProtectionScope fake;

    void SetUp() override
    {
        QDir().mkpath(t.file("secure"));
        settings::load_vault_key(t.file("secure"), t.file("vault.log"), {});
        ASSERT_TRUE(settings::vault_has_key());
    }
    QString folder() const { return t.file("chat"); }
    std::shared_ptr<SessionStore> load() const { return load_sessions(folder()); }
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
    EXPECT_TRUE(t.files_containing("chat", "Первый").isEmpty());
    const auto text = settings::read_sealed_text(t.file("chat/lq2x9a1b.json"), false);
    ASSERT_TRUE(text);
    EXPECT_TRUE(text->startsWith(
        QStringLiteral("{\"created\":1700000000000,\"id\":\"lq2x9a1b\",\"log\":[{\"text\":")));
    EXPECT_FALSE(text->contains(QLatin1Char('\n')));

    const json expected_entry = { { "count", 2 }, { "created", 1700000000000 },
        { "id", "lq2x9a1b" }, { "title", "Первый" }, { "updated", 1700000000500 } };
    EXPECT_EQ(store->list_sessions(), json::array({ expected_entry }));
    EXPECT_EQ(index_on_disk(), json::array({ expected_entry }));
    EXPECT_EQ(index_on_disk().front().dump(), expected_entry.dump()); // the member order too

    const json back = store->get_session("lq2x9a1b");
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
    json again = chat("a", "Новое", 3);
    again.erase("created");
    again.erase("title");
    again["log"].push_back({ { "type", "USER" } });
    ASSERT_TRUE(store->save_session(again).ok());
    const json index = store->list_sessions();
    EXPECT_EQ(ids(index), (std::vector<std::string> { "a", "b" }));
    EXPECT_EQ(index[0]["count"], 3);
    EXPECT_EQ(index[0]["created"], 0);
    EXPECT_EQ(index[0]["title"], "");

    json no_log = chat("c");
    no_log["log"] = "not a list";
    ASSERT_TRUE(store->save_session(no_log).ok());
    EXPECT_EQ(store->list_sessions()[0]["count"], 0);
}

// A save of only what changed: the file keeps the stored head and takes the rest; the file is then
// the same as a save of the whole chat, and a head the file does not hold fails and changes
// nothing.
TEST_F(Sessions, ASaveOfTheTailKeepsTheStoredHeadAndEqualsAWholeSave)
{
    auto store = load();
    ASSERT_TRUE(store->save_session(chat("a", "Задача", 2)).ok()); // log of 4, 1 message
    ASSERT_TRUE(store->save_session(chat("b")).ok());

    json whole = chat("a", "Задача", 3); // log of 6
    whole["updated"] = 1700000009999;
    whole["log"][3]["text"] = "ответ целиком"; // an answer that went on streaming
    whole["messages"].push_back({ { "role", "assistant" }, { "content", "ответ" } });
    json tail = whole;
    tail["log"] = json(whole["log"].begin() + 3, whole["log"].end());
    tail["messages"] = json::array({ whole["messages"][1] });
    ASSERT_TRUE(store->save_session_tail(tail, 3, 1).ok());
    EXPECT_EQ(to_sorted(store->get_session("a")), to_sorted(whole));
    EXPECT_EQ(ids(store->list_sessions()), (std::vector<std::string> { "a", "b" }));
    EXPECT_EQ(store->list_sessions()[0]["count"], 3);
    EXPECT_EQ(store->list_sessions()[0]["updated"], 1700000009999);

    // Nothing new: the same chat again.
    json none = whole;
    none["log"] = json::array();
    none["messages"] = json::array();
    ASSERT_TRUE(store->save_session_tail(none, 6, 2).ok());
    EXPECT_EQ(to_sorted(store->get_session("a")), to_sorted(whole));

    const struct
    {
        const char *id;
        size_t log, messages;
        const char *error;
    } refused[] = {
        { "a", 7, 2, "the stored chat is not the one this save continues" },
        { "a", 6, 3, "the stored chat is not the one this save continues" },
        { "never-saved", 0, 0, "the stored chat is not the one this save continues" },
        { "bad id", 0, 0, "bad session id" },
    };
    for (const auto &c : refused) {
        json s = tail;
        s["id"] = c.id;
        const auto saved = store->save_session_tail(s, c.log, c.messages);
        ASSERT_FALSE(saved.ok()) << c.id << " " << c.log << " " << c.messages;
        EXPECT_EQ(saved.error(), c.error);
    }
    EXPECT_EQ(to_sorted(store->get_session("a")), to_sorted(whole));
    EXPECT_FALSE(t.exists("chat/never-saved.json"));
}

TEST_F(Sessions, BadIdsTouchNothing)
{
    auto store = load();
    for (const json &bad : { json(chat(std::string(65, 'x'))), json(chat("")), json(chat("a.b")),
             json(chat("../x")), json(chat("чат")), json { { "id", 5 } }, json("lonely") }) {
        const auto saved = store->save_session(bad);
        ASSERT_FALSE(saved.ok()) << bad.dump();
        EXPECT_EQ(saved.error(), "bad session id");
    }
    EXPECT_FALSE(t.exists("chat"));
    EXPECT_EQ(store->get_session("../secure/vault"), json());
    store->delete_session("a/b");
    EXPECT_FALSE(t.exists("chat"));
    ASSERT_TRUE(store->save_session(chat(std::string(64, 'Z'))).ok());
}

TEST_F(Sessions, TheThreeHundredAndFirstChatDropsTheOldestAndItsFile)
{
    auto store = load();
    for (int i = 0; i < 301; ++i)
        ASSERT_TRUE(store->save_session(chat("c" + std::to_string(i))).ok());
    const json index = store->list_sessions();
    ASSERT_EQ(index.size(), 300u);
    EXPECT_EQ(index.front()["id"], "c300");
    EXPECT_EQ(index.back()["id"], "c1");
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
    store->delete_session("never-there");
    EXPECT_EQ(ids(index_on_disk()), std::vector<std::string> { "keep" });
}

TEST_F(Sessions, DamagedChatFilesGiveNullAndPlainOnesAreSealed)
{
    t.write("chat/old.json", R"({"id":"old","title":"plain"})");
    auto store = load();
    // A plain chat file is read and sealed where it lies.
    EXPECT_EQ(store->get_session("old")["title"], "plain");
    EXPECT_TRUE(t.read("chat/old.json").startsWith(settings::k_vault_magic));
    t.write("chat/broken.json", "{\"id\":");
    EXPECT_EQ(store->get_session("broken"), json());
}

TEST_F(Sessions, ADamagedIndexIsRebuiltFromTheChatFilesAndKeptAsideOnce)
{
    {
        auto writer = load();
        json older = chat("older", "Первый");
        older["updated"] = 1700000000100;
        ASSERT_TRUE(writer->save_session(older).ok());
        ASSERT_TRUE(writer->save_session(chat("newer", "Второй", 3)).ok());
    }
    // Chat files that give no chat are left out of the list.
    t.write("chat/broken.json", "{\"id\":");
    t.write("chat/list.json", "[1]");
    const QByteArray whole = t.read("chat/index.json");
    const QByteArray cases[] = {
        R"({"id":"old"})",
        "[1,2,3]",
        R"([{"id":"newer"},{"id":"../secure/vault"}])",
        "",
        "[{\"id\":\"new",
        whole.left(whole.size() - 3),
        QByteArray(settings::k_vault_magic) + QByteArray(40, 'x'),
    };
    for (const QByteArray &damaged : cases) {
        SCOPED_TRACE(damaged.toStdString());
        QFile::remove(t.file("chat/index.json.bad"));
        t.write("chat/index.json", damaged);
        settings::load_vault_key(t.file("secure"), t.file("vault.log"), {});
        settings::take_store_losses(); // only this load's
        auto store = load();
        const json list = store->list_sessions();
        ASSERT_EQ(ids(list), (std::vector<std::string> { "newer", "older" }));
        EXPECT_EQ(list[0]["title"], "Второй");
        EXPECT_EQ(list[0]["count"], 3);
        EXPECT_EQ(list[1]["updated"], 1700000000100);
        // The damaged file is kept aside at once, and the loss is told once.
        EXPECT_FALSE(QFileInfo::exists(t.file("chat/index.json")));
        EXPECT_EQ(t.read("chat/index.json.bad"), damaged);
        const auto losses = settings::take_store_losses();
        ASSERT_EQ(losses.size(), 1u);
        EXPECT_EQ(losses[0].store, "Список чатов");
        EXPECT_EQ(losses[0].kept_at, QFileInfo(t.file("chat/index.json.bad")).absoluteFilePath());
        EXPECT_TRUE(losses[0].moved);

        // The next save writes the rebuilt list; the copy kept aside stays as it was.
        ASSERT_TRUE(store->save_session(chat("third")).ok());
        EXPECT_EQ(ids(index_on_disk()), (std::vector<std::string> { "third", "newer", "older" }));
        EXPECT_EQ(t.read("chat/index.json.bad"), damaged);
        ASSERT_TRUE(store->save_session(chat("fourth")).ok());
        EXPECT_EQ(t.read("chat/index.json.bad"), damaged);
        store->delete_session("third");
        store->delete_session("fourth");
    }
    EXPECT_EQ(QString::fromUtf8(t.read("vault.log"))
                  .count("index.json: cannot be read, rebuilt from 2 chat files"),
        7);
}

TEST_F(Sessions, FailedWritesAreReportedAndTheIndexCatchesUp)
{
    auto store = load();
    // The chat file cannot be written: the save fails and the index stays as it was.
    QDir().mkpath(t.file("chat/blocked.json"));
    const auto blocked = store->save_session(chat("blocked"));
    ASSERT_FALSE(blocked.ok());
    EXPECT_FALSE(blocked.error().empty());
    EXPECT_EQ(store->list_sessions(), json::array());

    // The index cannot be written (a folder stands at its name and cannot be moved aside):
    // reported, kept here and written with the next save.
    QDir().mkpath(t.file("chat/index.json"));
    QDir().mkpath(t.file("chat/index.json.bad/taken"));
    qputenv("VELOK_TEST_ALLOW_WARNINGS", "1"); // the store logs the failed index
    const auto unindexed = store->save_session(chat("first"));
    qunsetenv("VELOK_TEST_ALLOW_WARNINGS");
    ASSERT_FALSE(unindexed.ok());
    EXPECT_EQ(ids(store->list_sessions()), std::vector<std::string> { "first" });
    QDir(t.file("chat/index.json")).removeRecursively();
    QDir(t.file("chat/index.json.bad")).removeRecursively();
    ASSERT_TRUE(store->save_session(chat("second")).ok());
    EXPECT_EQ(ids(index_on_disk()), (std::vector<std::string> { "second", "first" }));

    // A chat folder that cannot be made: the system's text.
    t.write("file", "x");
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
    EXPECT_EQ(keyless->list_sessions(), json::array());
    EXPECT_EQ(keyless->get_session("sealed"), json());
    const auto saved = keyless->save_session(chat("other"));
    ASSERT_FALSE(saved.ok());
    EXPECT_EQ(saved.error(), "no encryption key");
}

// One side of the two-process case: saves chats into the folder it is given.
TEST(SessionWriter, SavesIntoTheGivenFolder)
{
    const QString folder = qEnvironmentVariable("VELOK_TEST_CHAT_DIR");
    if (folder.isEmpty())
        GTEST_SKIP() << "runs as a child of the two-process case";
    test::FakeProtectionScope fake;
    settings::load_vault_key(qEnvironmentVariable("VELOK_TEST_SECURE_DIR"),
        QDir(folder).filePath(QStringLiteral("../vault.log")), {});
    ASSERT_TRUE(settings::vault_has_key());
    auto store = load_sessions(folder);
    const std::string prefix = qEnvironmentVariable("VELOK_TEST_CHAT_PREFIX").toStdString();
    for (int i = 0; i < 40; ++i)
        ASSERT_TRUE(store->save_session(chat(prefix + std::to_string(i))).ok());
}

TEST_F(Sessions, TwoProcessesSavingAtOnceKeepEachOthersChatsListed)
{
    // A chat saved before both start, which each process has in its own index.
    ASSERT_TRUE(load()->save_session(chat("early")).ok());
    std::vector<std::unique_ptr<QProcess>> writers;
    for (const char *prefix : { "p", "q" }) {
        auto p = std::make_unique<QProcess>();
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("VELOK_TEST_CHAT_DIR", folder());
        env.insert("VELOK_TEST_SECURE_DIR", t.file("secure"));
        env.insert("VELOK_TEST_CHAT_PREFIX", prefix);
        p->setProcessEnvironment(env);
        p->setProcessChannelMode(QProcess::ForwardedChannels);
        p->start(QCoreApplication::applicationFilePath(),
            { QStringLiteral("--gtest_filter=SessionWriter.*") });
        writers.push_back(std::move(p));
    }
    for (auto &p : writers) {
        ASSERT_TRUE(p->waitForFinished(60000));
        EXPECT_EQ(p->exitCode(), 0);
    }
    const json index = load()->list_sessions();
    std::vector<std::string> listed = ids(index);
    EXPECT_EQ(listed.size(), 81u);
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
