// The history and download command bodies as the dispatcher runs them: arguments read against
// the catalogue, the body called, its answer or failure text given back.
#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

#include "context/assets.h"
#include "history/downloads.h"
#include "history/history_commands.h"
#include "history/history_store.h"
#include "history_files_fixture.h"
#include "host/app_host.h"
#include "host/runtime.h"
#include "kernel/app_state.h"
#include "kernel/args.h"
#include "kernel/catalogue.h"
#include "kernel/command.h"
#include "support/task_command.h"

using namespace velok;
using namespace velok::history;

namespace {

// Calls commands by name on a store in a temporary folder. Tests set the time through the clock
// member and read results back through the same commands.
class HistoryCommands : public ::testing::Test
{
protected:
    // Commands are looked up by name for the whole process, so they are registered once for the
    // suite and not for each test.
    static void SetUpTestSuite()
    {
        host::Runtime::instance().start();
        register_history_commands();
    }

    HistoryCommands()
    {
        store = HistoryStore::load(dir.file("history"), files.files());
        // Loading has to be over before a test records visits, so that each test starts from a
        // settled, empty history.
        store->wait_loaded();
        // The clock reads the member at each call, so assigning to it is enough to move the time.
        store->set_clock([this] { return clock; });
        state.history = store;
    }
    // The state holds the store too. Closing it here ends its work while the clock and the files
    // its callbacks use still exist.
    ~HistoryCommands() override { store->close(); }

    // A main command: its arguments read as the dispatcher reads them, then its body.
    kernel::CommandResult call(const char *name, const json &payload)
    {
        // The row describes the arguments and the bound command holds the body. Both are needed,
        // and main is empty for a command without a main body.
        const kernel::CommandRow *row = kernel::find_command(name);
        const kernel::BoundCommand *bound = kernel::bound_command(name);
        EXPECT_TRUE(row && bound && bound->main) << name;
        // EXPECT_TRUE only records the failure, so the same condition has to return before the
        // pointers are used.
        if (!row || !bound || !bound->main)
            return core::fail("unbound");
        auto args = kernel::read_args(*row, payload);
        // Refused arguments come back as a failed result, just like a failure of the body.
        if (!args)
            return core::fail(args.error());
        kernel::CommandContext ctx { app, state, QStringLiteral("ui"), QString(), QString() };
        return bound->main(ctx, *args);
    }
    std::vector<std::string> titles(const json &payload = json::object())
    {
        auto r = call("history_list", payload);
        EXPECT_TRUE(r.ok());
        std::vector<std::string> out;
        // A failed call gives an empty list here, after the failure has been recorded above.
        if (r.ok())
            for (const json &item : (*r)["items"])
                out.push_back(item["title"].get<std::string>());
        return out;
    }
    void visit(const std::string &url, const std::string &title, std::int64_t at)
    {
        // The time has to be set first, because the store asks the clock while it records the
        // visit.
        clock = at;
        store->record_visit(url, title);
    }

    // The folder and the files come before the store, so they are destroyed after it.
    test::TempFolder dir;
    test::RecordingFiles files;
    std::shared_ptr<HistoryStore> store;
    std::int64_t clock = 1000;
    host::AppHost app { context::AssetTable({}, {}) };
    kernel::AppState state;
};

} // namespace

TEST_F(HistoryCommands, ListFiltersAndLimitsAndRemoveAndClearChangeTheList)
{
    visit("https://a.example/one", "Первая", 1000);
    visit("https://b.example/two", "Second", 2000);
    visit("https://a.example/three", "Third", 3000);

    EXPECT_EQ(titles(), (std::vector<std::string> { "Third", "Second", "Первая" }));
    // The query looks at URL and title and ignores case, in Cyrillic too. "before" leaves out its
    // own time, so 3000 drops the third visit, while "since" includes it, so 2000 keeps the
    // second. A null argument counts as one left out.
    const struct
    {
        json payload;
        std::vector<std::string> expected;
    } cases[] = {
        { { { "query", "a.example" } }, { "Third", "Первая" } },
        { { { "query", "ПЕРВ" } }, { "Первая" } },
        { { { "before", 3000 } }, { "Second", "Первая" } },
        { { { "since", 2000 } }, { "Third", "Second" } },
        { { { "limit", 1 } }, { "Third" } },
        { { { "query", nullptr }, { "limit", nullptr } }, { "Third", "Second", "Первая" } },
    };
    for (const auto &c : cases)
        EXPECT_EQ(titles(c.payload), c.expected) << c.payload.dump();
    EXPECT_EQ((*call("history_list", json::object()))["total"], 3);

    // Arguments of the wrong type never reach the body.
    EXPECT_FALSE(call("history_list", { { "limit", "ten" } }).ok());
    EXPECT_FALSE(call("history_remove", { { "ids", 5 } }).ok());
    EXPECT_FALSE(call("history_clear", json::object()).ok()) << "since is required";

    // The id is taken from the list's own answer, so the test does not depend on how ids are given
    // out.
    const std::uint64_t second
        = (*call("history_list", { { "query", "Second" } }))["items"][0]["id"];
    // 999999 belongs to no visit. It is passed over and the call still succeeds.
    ASSERT_TRUE(call("history_remove", { { "ids", { second, 999999 } } }).ok());
    EXPECT_EQ(titles(), (std::vector<std::string> { "Third", "Первая" }));

    // Clearing removes what happened from that time on: the visit at 3000 goes and the one at 1000
    // stays. Zero, below, reaches all of them.
    ASSERT_TRUE(call("history_clear", { { "since", 2500 } }).ok());
    EXPECT_EQ(titles(), (std::vector<std::string> { "Первая" }));
    ASSERT_TRUE(call("history_clear", { { "since", 0 } }).ok());
    EXPECT_TRUE(titles().empty());
}

TEST_F(HistoryCommands, DownloadsAreListedOpenedAndForgotten)
{
    const QString folder = dir.file("Downloads");
    auto done = track_download(*store, folder, "https://a.example/report.pdf", std::nullopt, "");
    auto running = track_download(*store, folder, "https://b.example/movie.mp4", std::nullopt, "");
    ASSERT_TRUE(done && running);
    {
        // The inner scope closes the file, so its bytes are on disk before the download is
        // finished.
        QFile f(done->path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("%PDF");
    }
    finish_download(*store, done->id, done->path, true);

    auto list = call("downloads_list", json::object());
    ASSERT_TRUE(list.ok());
    ASSERT_EQ(list->size(), 2u);
    auto found = call("downloads_list", { { "query", "REPORT" } });
    ASSERT_EQ(found->size(), 1u);
    EXPECT_EQ((*found)[0]["id"], done->id);
    EXPECT_EQ((*found)[0]["state"], "done");

    // Failures come back as the messages the library shows.
    EXPECT_EQ(call("download_open", { { "id", 424242 } }).error(), k_download_not_found);
    EXPECT_EQ(call("download_reveal", { { "id", 424242 } }).error(), k_download_not_found);
    // Renaming empties the recorded path but keeps the bytes, so the last line of the test can
    // still show that no command deleted them.
    QFile::rename(done->path, done->path + ".moved");
    EXPECT_EQ(call("download_open", { { "id", done->id } }).error(), k_download_file_gone);
    EXPECT_EQ(call("download_reveal", { { "id", done->id } }).error(), k_download_file_gone);
    EXPECT_FALSE(call("download_open", json::object()).ok()) << "id is required";

    // Clearing keeps the running download; removing takes it too, files stay on disk.
    ASSERT_TRUE(call("downloads_clear", json::object()).ok());
    list = call("downloads_list", json::object());
    ASSERT_EQ(list->size(), 1u);
    EXPECT_EQ((*list)[0]["id"], running->id);
    // Unlike clearing, removing by id does not ask whether the download is still running.
    ASSERT_TRUE(call("download_remove", { { "id", running->id } }).ok());
    EXPECT_TRUE(call("downloads_list", json::object())->empty());
    EXPECT_TRUE(QFile::exists(done->path + ".moved"));
}

// Clearing browsing data writes the cleared lists before it answers; a write that fails is the
// command's failure, and the cleared state stays in memory for the next save.
TEST_F(HistoryCommands, ClearingBrowsingDataSavesOrSaysItCouldNot)
{
    visit("https://a.example/one", "Old", 1000);
    visit("https://a.example/two", "New", 5000);
    begin_download(*store, "https://a.example/f", dir.file("f"), "");
    // The start time lies between the two visits at 1000 and 5000, so one must stay and one must
    // go.
    const json only_history
        = { { "history", true }, { "downloads", false }, { "siteData", false }, { "since", 3000 } };

    // Run through run_task_command, as call() accepts only commands with a main body.
    auto r = test::run_task_command(app, state, "clear_browsing_data", only_history);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(titles(), (std::vector<std::string> { "Old" }));
    // The file is read straight after the answer without any wait, so the write must have ended
    // before the command answered.
    const QByteArray visits = dir.read("history/visits.json");
    EXPECT_TRUE(visits.contains("Old"));
    EXPECT_FALSE(visits.contains("New"));

    // From here the fixture refuses writes of this one file. Its own "disk full" does not reach
    // the caller, who gets the message compared below.
    files.fail(QStringLiteral("visits.json"), true);
    json all = only_history;
    all["since"] = -5; // anything below 1 clears everything
    all["downloads"] = true;
    r = test::run_task_command(app, state, "clear_browsing_data", all);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "Не удалось сохранить историю");
    // The list in memory is already empty although the write failed, while the file still holds
    // the old visit.
    EXPECT_TRUE(titles().empty());
    EXPECT_TRUE(dir.read("history/visits.json").contains("Old")) << "the old file stays whole";
    EXPECT_TRUE(call("downloads_list", json::object())->size() == 1u)
        << "a running download is never forgotten";

    files.fail(QStringLiteral("visits.json"), false);
    // Nothing was cleared again in between, so this save can only write the state that stayed in
    // memory.
    ASSERT_TRUE(store->save_history().ok());
    EXPECT_FALSE(dir.read("history/visits.json").contains("Old"));
}
