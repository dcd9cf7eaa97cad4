/*
 * Runs a history store over a temporary data folder with a loaded vault key and checks the bytes
 * it leaves there. The tests write or damage files under data/history, open a store, change it,
 * save and close, then compare the files with bytes noted earlier. The key is not handed to the
 * store but kept behind the settings functions, so it must be loaded before a store is opened, and
 * loaded again after a test changes what the fake protection layer allows.
 */
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

#include "history/downloads.h"
#include "history/history_store.h"
#include "settings/fake_protection.h"
#include "settings/vault.h"
#include "support/temp_folder.h"

using namespace velok;
using namespace velok::history;
using velok::test::FakeProtectionScope;
using velok::test::TempFolder;

namespace {

// A data folder with the store's key, and the history store of its "history" folder.
class SealedHistory : public ::testing::Test
{
protected:
    SealedHistory() { load_key(); }

    // Called again within a test, it plays a new start of the program: the key is taken afresh
    // from data/secure under the fake layer's present settings.
    void load_key() { settings::load_vault_key(t.file("data/secure"), t.file("vault.log"), {}); }
    // Waits for the load to end, since a query made earlier may answer that the list is still
    // loading.
    std::shared_ptr<HistoryStore> open()
    {
        auto s = load_history(t.file("data/history"));
        s->wait_loaded();
        return s;
    }
    // 500 is the most that one query returns; "total" counts the whole list, whatever the page
    // holds.
    json all(HistoryStore &s) { return s.query_history("", std::nullopt, 0, 500); }
    // One run: the visits it found, then one new visit and the exit save.
    struct Run
    {
        json found;
        core::Result<void> saved;
    };
    // The save's result is handed back rather than asserted here, because one caller needs the
    // save to fail.
    Run run_with_visit(const std::string &url, const std::string &title)
    {
        auto s = open();
        // Counted before the new visit is recorded, so 0 means that the file on disk gave nothing.
        Run r { all(*s)["total"], {} };
        s->record_visit(url, title);
        r.saved = s->save_history();
        s->close();
        return r;
    }

    // Both members exist before the constructor's body runs, so the first load_key() already finds
    // the folder and the fake protection.
    TempFolder t;
    FakeProtectionScope fake;
};

// The words searched for in the data folder are pieces of these three values; change them
// together.
const std::string k_url = "https://private-clinic.example/appointments?patient=7391";
const std::string k_title = "Appointment confirmed";
const std::string k_file_url = "https://files.example/statement-7391.pdf";

TEST_F(SealedHistory, NoVisitedAddressIsInTheClearAnywhereInTheDataFolder)
{
    {
        auto s = open();
        s->record_visit(k_url, k_title);
        s->set_site_icon(k_url, "data:image/png;base64,iVBORw0KGgo=");
        begin_download(*s, k_file_url, t.file("Downloads/statement-7391.pdf"), k_url);
        ASSERT_TRUE(s->save_history().ok());
        s->close();
    }
    for (const char *secret : { "private-clinic", "patient=7391", "statement-7391", "Appointment" })
        EXPECT_EQ(t.files_containing("data", secret), QStringList {}) << secret;
    // Without this check the search above would also pass if no file had been written at all.
    for (const char *name : { "visits.json", "downloads.json", "icons.json" })
        EXPECT_TRUE(t.read(QStringLiteral("data/history/") + name).startsWith("VKVAULT1")) << name;

    // The next run reads everything back.
    auto again = open();
    // Copied into a value of its own, because the answer it is taken from is a temporary.
    const json items = all(*again)["items"];
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0]["url"], k_url);
    EXPECT_EQ(items[0]["title"], k_title);
    EXPECT_EQ(items[0]["icon"], "data:image/png;base64,iVBORw0KGgo=");
    const json downloads = query_downloads(*again, "");
    ASSERT_EQ(downloads.size(), 1u);
    EXPECT_EQ(downloads[0]["url"], k_file_url);
}

TEST_F(SealedHistory, APlainFileOfAnOlderVersionIsReadAndSealedInPlace)
{
    t.write("data/history/visits.json",
        QByteArray::fromStdString(R"([{"id":4,"url":")" + k_url + R"(","title":"","time":5}])"));
    // No save is asked for in this test: loading alone has to seal the file.
    auto s = open();
    EXPECT_EQ(all(*s)["total"], 1);
    EXPECT_EQ(t.files_containing("data", "private-clinic"), QStringList {});
    EXPECT_TRUE(t.read("data/history/visits.json").startsWith("VKVAULT1"));
}

TEST_F(SealedHistory, AFileThisRunCannotOpenIsNotOverwrittenByTheNextSave)
{
    ASSERT_TRUE(run_with_visit(k_url, k_title).saved.ok());
    const QByteArray sealed = t.read("data/history/visits.json");

    // The key cannot be unwrapped any more and no new one can be stored: no-key mode.
    fake.layer->fail_unprotect = true;
    fake.layer->fail_protect = true;
    load_key();
    ASSERT_FALSE(settings::vault_has_key());
    const Run without_key = run_with_visit("https://other.example/", "Other");
    // The sealed visit cannot be read, so the list starts empty; a save that went through would
    // replace that visit with a list lacking it.
    EXPECT_EQ(without_key.found, 0);
    EXPECT_FALSE(without_key.saved.ok());
    EXPECT_EQ(t.read("data/history/visits.json"), sealed);

    // A new key: the old file is moved aside, not replaced.
    fake.layer->fail_protect = false;
    // Unwrapping still fails, so the old key file would leave the vault without a key; once it is
    // gone, a new key can be made.
    QFile::remove(t.file("data/secure/vault.key"));
    load_key();
    ASSERT_TRUE(settings::vault_has_key());
    const Run new_key = run_with_visit("https://other.example/", "Other");
    EXPECT_EQ(new_key.found, 0);
    ASSERT_TRUE(new_key.saved.ok());
    EXPECT_EQ(t.read("data/history/visits.json.bad"), sealed);
    auto s = open();
    ASSERT_EQ(all(*s)["items"].size(), 1u);
    EXPECT_EQ(all(*s)["items"][0]["url"], "https://other.example/");
}

TEST_F(SealedHistory, EveryDamagedFileIsKeptAsideOnceBeforeASaveReplacesIt)
{
    ASSERT_TRUE(run_with_visit(k_url, k_title).saved.ok());
    const QByteArray sealed = t.read("data/history/visits.json");
    const QString outside = t.write("outside.json", "[]");
    const struct
    {
        const char *damage;
        // An empty text is not null in QByteArray, so isNull() tells the link case from the
        // "empty" case. The random bytes need their length of 7 spelled out, as they contain a
        // zero byte.
        QByteArray bytes; // none: a symbolic link to `outside`
    } cases[] = {
        { "cut short", sealed.left(sealed.size() / 2) },
        { "empty", "" },
        { "random bytes", QByteArray("\x8f\x02\xffqz\x00\x91", 7) },
        { "plain text of another kind", R"({"visits":[{"id":1}]})" },
        { "a JSON text that is no list", R"("https://private-clinic.example/")" },
        { "a symbolic link", {} },
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.damage);
        const QString path = t.file("data/history/visits.json");
        const QString bad = path + ".bad";
        QFile::remove(path);
        // A copy kept from the case before would hide that this one was not moved aside.
        QFile::remove(bad);
        if (c.bytes.isNull()) {
            ASSERT_TRUE(QFile::link(outside, path));
        } else {
            t.write("data/history/visits.json", c.bytes);
        }
        load_key();

        const Run first = run_with_visit("https://other.example/", "Other");
        EXPECT_EQ(first.found, 0);
        ASSERT_TRUE(first.saved.ok()) << first.saved.error();
        if (c.bytes.isNull()) {
            // The link itself is moved, still pointing to its target, and the target's text is
            // untouched.
            EXPECT_EQ(QFileInfo(bad).symLinkTarget(), outside);
            EXPECT_EQ(t.read("outside.json"), "[]");
        } else {
            EXPECT_EQ(t.read("data/history/visits.json.bad"), c.bytes);
        }
        EXPECT_TRUE(t.read("data/history/visits.json").startsWith("VKVAULT1"));

        // The next runs read the new file and leave the kept one as it is.
        const Run second = run_with_visit("https://third.example/", "Third");
        // The one visit found is the one that the first run saved.
        EXPECT_EQ(second.found, 1);
        if (!c.bytes.isNull()) {
            EXPECT_EQ(t.read("data/history/visits.json.bad"), c.bytes);
        }
        EXPECT_TRUE(t.read("data/history/visits.json").startsWith("VKVAULT1"));
    }
}

} // namespace
