/*
 * Takes a login along its whole path through the password store: offered for a tab, announced once
 * when that tab loads, settled by a decision, then read back by origin, by id or from the file.
 * Offers wait in a single in-memory slot, while decisions change the saved logins and the list of
 * sites never to ask about, which share one sealed file. The fixture loads a vault key before
 * opening the store and replaces its clocks, so ages and save times are exact numbers. Other tests
 * break the protection layer, the disk, the key or the file, and check what survives.
 */
#include <QDir>
#include <QElapsedTimer>

#include <algorithm>
#include <gtest/gtest.h>
#include <set>

#include "settings/fake_protection.h"
#include "settings/file_size_limit.h"
#include "settings/password_store.h"
#include "settings/user_key_folder.h"
#include "settings/vault.h"
#include "support/stopped_holder.h"
#include "support/temp_folder.h"

using namespace velok;
using namespace velok::settings;
using velok::test::FakeProtectionScope;
using velok::test::TempFolder;

namespace {

constexpr char k_site[] = "https://example.com";

// The decision's text, or its failure marked with "!".
std::string decided(
    PasswordStore &store, std::string_view action, const std::optional<std::string> &username)
{
    auto r = decide_offer(store, action, username);
    // A success may carry an empty text, as "dismiss" and "never" do, so the mark is what keeps an
    // empty answer apart from a failure.
    return r.ok() ? *r : "!" + r.error();
}

// Gives each test a store of its own in a temporary folder. Tests that need a second run of the
// program call load_key() or reload() again on the same folder; what differs between runs is set
// on the fake layer or in the file beforehand.
struct Passwords : ::testing::Test
{
    TempFolder t;
    FakeProtectionScope fake;
    std::shared_ptr<PasswordStore> store;
    // Moves only when a test adds to it, so an offer's age is exactly the seconds added since it
    // was recorded.
    std::chrono::steady_clock::time_point mono {};
    // Stamped into an entry when it is saved. A test that cares about the order of logins or about
    // their times sets it before the save.
    std::int64_t wall = 1000;

    Passwords()
    {
        // The key comes first, because reload() may have to open a file that was sealed under it.
        load_key();
        reload();
    }
    QString path() const { return t.file("secure/passwords.json"); }
    // Can be called again to act out the next start of the program: mkpath() accepts folders that
    // exist, and the vault afterwards holds whatever this load produced, which is no key at all if
    // the layer failed meanwhile.
    void load_key() const
    {
        QDir().mkpath(t.file("secure"));
        QDir().mkpath(t.file("logs"));
        load_vault_key(t.file("secure"), t.file("logs/vault.log"), {});
    }
    // Replaces the store with one read from the file, so a pending offer or a change that was
    // never written does not come along. A test that still needs the old store keeps its own
    // shared pointer to it.
    void reload()
    {
        store = load_passwords(path());
        // The clocks belong to the store object and must be set again after each load. They read
        // the fixture's fields when called, so a later change to mono or wall counts at once.
        store->clock.monotonic = [this] { return mono; };
        store->clock.wall_seconds = [this] { return wall; };
    }
    // Records an offer as a page's login form would, and tells whether the store took it. The
    // request's other fields keep their defaults; OffersThatAreRefused fills them in itself.
    bool offer(std::uint32_t tab, const std::string &user, const std::string &password,
        const std::string &origin = k_site)
    {
        OfferRequest r;
        r.origin = origin;
        r.tab = tab;
        r.username = user;
        r.password = password;
        return record_offer(*store, r);
    }
    // Offers, announces and saves one login.
    void save(
        const std::string &user, const std::string &password, const std::string &origin = k_site)
    {
        // The login must differ from what is saved, since an offer that would change nothing is
        // refused here. These assertions leave only this helper when they fail; the calling test
        // is marked as failed but runs on.
        ASSERT_TRUE(offer(1, user, password, origin));
        ASSERT_TRUE(announce_password_offer(*store, 1));
        ASSERT_EQ(decided(*store, "save", std::nullopt), k_saved_message);
    }
    // Goes by the file and not by the store's memory, so it shows what a restart would find. It
    // needs the vault's current key. If the file cannot be opened or parsed, the test fails but
    // gets empty data back, so callers need no check of their own.
    PasswordData on_disk() const
    {
        auto text = read_sealed_text(path(), false);
        EXPECT_TRUE(text);
        auto data = parse_passwords(text ? text->toStdString() : std::string());
        EXPECT_TRUE(data);
        return data.value_or(PasswordData {});
    }
    // Each login as "name:password", in the order the store hands them out. Entries whose secret
    // cannot be unwrapped are missing here though they are still in the file.
    std::vector<std::string> users(const std::string &origin = k_site) const
    {
        std::vector<std::string> out;
        for (const Login &l : logins_for_origin(*store, origin))
            out.push_back(l.username + ":" + l.password);
        return out;
    }
};

} // namespace

// There is one slot for all tabs, so the steps build on each other and their order matters.
// Nothing is saved in this test, so no offer is refused for being known already.
TEST_F(Passwords, OfferStateMachine)
{
    enum Op { Offer, Announce, Forget, Pending, Decide };
    const struct Step
    {
        Op op;
        std::uint32_t tab;
        int seconds_later; // the monotonic clock moves on before the step
        bool expect; // recorded, announced, or an offer pending for the UI
        const char *what;
    } steps[] = {
        { Offer, 3, 0, true, "a login from tab 3" },
        { Pending, 0, 0, false, "not announced yet: the UI sees nothing" },
        { Announce, 5, 0, false, "another tab's load announces nothing" },
        { Offer, 5, 0, true, "tab 5 replaces tab 3's offer" },
        { Announce, 3, 0, false, "tab 3's offer is gone" },
        { Announce, 5, 10, true, "tab 5's load announces it" },
        { Announce, 5, 0, false, "only once" },
        { Forget, 5, 0, true, "closing the tab keeps an announced offer" },
        { Pending, 0, 0, true, "still there for the popup" },
        { Decide, 0, 0, false, "dismissed" },
        { Pending, 0, 0, false, "the slot is empty after a decision" },
        { Offer, 7, 0, true, "a fresh offer" },
        { Announce, 7, 59, true, "59 s old is still announced" },
        { Offer, 7, 0, true, "the same login again replaces it, unannounced" },
        { Announce, 7, 60, false, "60 s old is never announced" },
        { Pending, 0, 0, false, "nor shown" },
        { Offer, 8, 0, true, "a fresh offer" },
        { Forget, 8, 0, false, "closing its tab drops an unannounced offer" },
        { Announce, 8, 0, false, "nothing left to announce" },
    };
    for (const Step &s : steps) {
        SCOPED_TRACE(s.what);
        // The seconds add up over the steps. Tab 7's first offer is made at 10 s and announced at
        // 69 s, which is 59 s old and passes. Its second is made at 69 s and asked for at 129 s,
        // which is 60 s old and fails, so the limit itself is already too old.
        mono += std::chrono::seconds(s.seconds_later);
        switch (s.op) {
        case Offer:
            EXPECT_EQ(offer(s.tab, "ann", "secret-" + std::to_string(s.tab)), s.expect);
            break;
        case Announce: {
            const auto payload = announce_password_offer(*store, s.tab);
            EXPECT_EQ(payload.has_value(), s.expect);
            if (payload) {
                EXPECT_EQ((*payload)["tab"], s.tab);
            }
            break;
        }
        case Forget:
            forget_tab_offer(*store, s.tab);
            // Looks into the slot itself, because pending_offer() also answers null for an offer
            // that is there but not announced. For tab 8 it could not tell a dropped offer from a
            // hidden one.
            EXPECT_EQ(store->pending.get().has_value(), s.expect);
            break;
        case Pending:
            EXPECT_EQ(!pending_offer(*store).is_null(), s.expect);
            break;
        case Decide:
            // A dismissal succeeds with an empty text and empties the slot; a failure would show
            // up here as "!" and its message.
            EXPECT_EQ(decided(*store, "dismiss", std::nullopt), "");
            EXPECT_EQ(store->pending.get().has_value(), s.expect);
            break;
        }
    }
    EXPECT_EQ(decided(*store, "save", std::nullopt), "")
        << "a decision without an offer does nothing";
    EXPECT_FALSE(t.exists("secure/passwords.json")) << "nothing was decided to be kept";
}

TEST_F(Passwords, OffersThatAreRefused)
{
    // The last two cases need a saved login to compare with: the same password changes nothing and
    // is refused, another one is an update.
    save("ann", "old");
    // The letter takes two bytes in UTF-8, so 256 of them make 512 bytes and 257 make 514. A limit
    // counted in characters would let both through.
    std::string cyrillic_512, cyrillic_514;
    for (int i = 0; i < 256; ++i)
        cyrillic_512 += "я";
    cyrillic_514 = cyrillic_512 + "я";
    const struct Case
    {
        const char *what;
        bool private_window;
        std::optional<std::string> origin;
        std::optional<std::uint32_t> tab;
        std::string user, password;
        bool saving;
        bool recorded;
    } cases[] = {
        { "a private window", true, k_site, 1, "bob", "pw", true, false },
        { "no page origin", false, std::nullopt, 1, "bob", "pw", true, false },
        { "not a tab", false, k_site, std::nullopt, "bob", "pw", true, false },
        { "empty password", false, k_site, 1, "bob", "", true, false },
        { "512 bytes", false, k_site, 1, "bob", cyrillic_512, true, true },
        { "514 bytes", false, k_site, 1, "bob", cyrillic_514, true, false },
        { "user name of 512 bytes", false, k_site, 1, std::string(512, 'u'), "pw", true, true },
        { "user name of 513 bytes", false, k_site, 1, std::string(513, 'u'), "pw", true, false },
        { "empty user name", false, k_site, 1, "", "pw", true, true },
        { "saving switched off", false, k_site, 1, "bob", "pw", false, false },
        { "nothing would change", false, k_site, 1, "ann", "old", true, false },
        { "new password for a saved user", false, k_site, 1, "ann", "new", true, true },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Without this the slot could still hold an earlier case's offer, and the check after
        // record_offer() would take it for this one's: the 512-byte password would seem to be
        // recorded again in the 514-byte case.
        store->pending.set(std::nullopt);
        // Filled in the order of the fields. Whether saving is switched on is handed over as a
        // callback and not as a value.
        OfferRequest r { c.private_window, c.origin, c.tab, c.user, c.password,
            [saving = c.saving] { return saving; } };
        EXPECT_EQ(record_offer(*store, r), c.recorded);
        EXPECT_EQ(store->pending.get().has_value(), c.recorded);
    }
    // The slot still holds the last case's offer, ann with the password "new", so that case has to
    // stay last and has to be one that is recorded for tab 1.
    ASSERT_TRUE(announce_password_offer(*store, 1));
    // The popup learns the password's length, here 3 for "new", and not the password. "update" is
    // true because ann already has a login at this origin.
    const json shown = pending_offer(*store);
    EXPECT_EQ(shown,
        json({ { "tab", 1 }, { "origin", k_site }, { "host", "example.com" }, { "username", "ann" },
            { "length", 3 }, { "update", true } }));

    // "Never for this site" refuses every later offer from it, and only from it.
    ASSERT_EQ(decided(*store, "never", std::nullopt), "");
    EXPECT_FALSE(offer(1, "carl", "pw"));
    EXPECT_TRUE(offer(1, "carl", "pw", "https://other.example"));
    EXPECT_EQ(on_disk().never, std::vector<std::string> { k_site });
}

// An origin is the scheme, the lower-case host in its ASCII form and the port unless it is the
// scheme's default: 443 falls away for https, 8080 stays for http. User info, path, query and
// fragment are dropped. The labels "ui" and "popup-password" give no origin even for an https
// address.
TEST_F(Passwords, PageOrigins)
{
    const struct
    {
        const char *label, *url;
        std::optional<std::string> origin;
    } cases[] = {
        { "tab-1", "https://Example.COM:443/login?next=/", "https://example.com" },
        { "tab-1", "http://example.com:8080/a#b", "http://example.com:8080" },
        { "tab-12", "https://user:pw@example.com/", "https://example.com" },
        { "tab-1", "https://[::1]:8443/", "https://[::1]:8443" },
        { "tab-1", "https://xn--e1afmkfd.xn--p1ai/", "https://xn--e1afmkfd.xn--p1ai" },
        { "tab-1", "https://пример.рф/", "https://xn--e1afmkfd.xn--p1ai" },
        { "ui", "https://example.com/", std::nullopt },
        { "popup-password", "https://example.com/", std::nullopt },
        { "tab-1", "velok://app/index.html", std::nullopt },
        { "tab-1", "file:///etc/passwd", std::nullopt },
        { "tab-1", "about:blank", std::nullopt },
        { "tab-1", "data:text/html,<form>", std::nullopt },
        { "tab-1", "", std::nullopt },
    };
    for (const auto &c : cases)
        EXPECT_EQ(page_origin(c.label, QString::fromUtf8(c.url)), c.origin) << c.url;
}

// The other four origins differ from the site in scheme, port, subdomain or a longer host name. A
// match by prefix or by host alone would mix their logins in.
TEST_F(Passwords, LoginsMatchTheExactOriginNewestFirst)
{
    const char *origins[] = { "http://example.com", "https://example.com:8443",
        "https://sub.example.com", "https://example.com.evil.test" };
    for (const char *o : origins)
        save("other", "x", o);
    // Logins are ordered by their last save, the latest first. "second" is created at 50 and saved
    // again at 200, so it leads, though ordering by creation would put it last. "first" and
    // "third" both have 100 and keep their order in the file.
    wall = 100;
    save("first", "1");
    wall = 50;
    save("second", "2");
    wall = 200;
    save("second", "2b"); // replaced later: newest
    wall = 100;
    save("third", "3"); // same key as "first": file order decides
    EXPECT_EQ(users(), (std::vector<std::string> { "second:2b", "first:1", "third:3" }));
    for (const char *o : origins)
        EXPECT_EQ(users(o), std::vector<std::string> { "other:x" }) << o;

    // A secret another user wrapped is left out, not shown.
    fake.layer->owner = "user-b";
    save("fourth", "4");
    // Back to the first owner, who cannot unwrap what user-b wrapped: four logins are stored for
    // the site, three are handed out.
    fake.layer->owner = "user-a";
    EXPECT_EQ(users().size(), 3u);
    EXPECT_TRUE(offer(1, "fourth", "4")) << "an unreadable login does not count as saved";
    ASSERT_TRUE(announce_password_offer(*store, 1));
    // An entry for "fourth" exists, but as its password cannot be read the offer counts as a new
    // login and not as a change.
    EXPECT_EQ(pending_offer(*store)["update"], false);
}

TEST_F(Passwords, SavingUpdatesOrAppendsWithIds)
{
    save("ann", "1");
    save("bob", "2");
    save("carl", "3");
    // The ids in the order of the file, read from disk after each change.
    auto ids = [&] {
        std::vector<std::uint64_t> out;
        for (const PasswordEntry &e : on_disk().entries)
            out.push_back(e.id);
        return out;
    };
    // Leaves the ids 1 and 2, so dora gets 3, the number carl had. An id is unique among the
    // present entries but not over time.
    ASSERT_TRUE(delete_passwords(*store, 3, std::nullopt).ok());
    save("dora", "4");
    EXPECT_EQ(ids(), (std::vector<std::uint64_t> { 1, 2, 3 })) << "the largest id plus one";
    // Leaves the ids 1 and 3. The next one is 4: the gap at 2 is not filled, because the largest
    // id counts and not the number of entries.
    ASSERT_TRUE(delete_passwords(*store, 2, std::nullopt).ok());
    save("emil", "5");
    EXPECT_EQ(ids(), (std::vector<std::uint64_t> { 1, 3, 4 }));

    // A new password for a saved user keeps its id and creation time.
    wall = 5000;
    save("ann", "1b");
    // The update is made in place, so ann is still the first entry. Had it been deleted and
    // appended, the order and the creation time of 1000 would be lost.
    const PasswordEntry ann = on_disk().entries.front();
    EXPECT_EQ(ann.id, 1u);
    EXPECT_EQ(ann.created, 1000u);
    EXPECT_EQ(ann.used, 5000u);
    EXPECT_EQ(reveal_entry(*store, 1), "1b");

    // The popup's user field wins, trimmed, even when emptied; without it the page's name.
    ASSERT_TRUE(offer(1, " \u00a0page-name\t", "6"));
    // No text came from the popup, so the page's name is used, and it is trimmed as well,
    // including the no-break space. The offer was not announced; a decision does not depend on
    // that.
    ASSERT_EQ(decided(*store, "save", std::nullopt), k_saved_message);
    ASSERT_TRUE(offer(1, "page-name", "7", "https://b.example"));
    // The two spaces trim to an empty name, which still wins over "page-name". An empty field is
    // an answer; only a missing one falls back to the page.
    ASSERT_EQ(decided(*store, "save", std::string("  ")), k_saved_message);
    const auto entries = on_disk().entries;
    EXPECT_EQ(entries[entries.size() - 2].username, "page-name");
    EXPECT_EQ(entries.back().username, "");

    // A saved site leaves the never list.
    ASSERT_TRUE(offer(1, "x", "y", "https://c.example"));
    ASSERT_EQ(decided(*store, "never", std::nullopt), "");
    // The decision has already put the site on the list once. With this second copy the save has
    // to remove each occurrence and not just the first it finds.
    store->saved.lock()->data.never.push_back("https://c.example");
    // Put straight into the slot, because record_offer() refuses offers from a site on the never
    // list.
    store->pending.set(PendingOffer { "https://c.example", "x", "y", mono, 1, true });
    ASSERT_EQ(decided(*store, "save", std::nullopt), k_saved_message);
    EXPECT_TRUE(on_disk().never.empty());

    // A password that cannot be wrapped: the failure text, the offer gone, nothing stored.
    fake.layer->fail_protect = true;
    ASSERT_TRUE(offer(1, "zoe", "8"));
    const auto failed = decide_offer(*store, "save", std::nullopt);
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error(), k_protect_failed_message);
    EXPECT_FALSE(store->pending.get());
    // The snapshot was taken before the save for c.example, which is the one entry more. A stored
    // login for zoe would make it two.
    EXPECT_EQ(on_disk().entries.size(), entries.size() + 1);
}

// The ids follow the order of the saves: bob 1, ann 2, Zed 3, x 4. The pane sorts in its own way,
// so a row's place says nothing about its id.
TEST_F(Passwords, PaneListRevealAndDelete)
{
    save("bob", "1", "https://b.example");
    save("ann", "2", "https://b.example");
    save("Zed", "3", "https://b.example");
    save("x", "4", "https://a.example");
    ASSERT_TRUE(offer(1, "n", "n", "https://never.example"));
    ASSERT_EQ(decided(*store, "never", std::nullopt), "");
    const json list = password_list_json(*store);
    std::vector<std::string> rows;
    for (const json &e : list["entries"]) {
        EXPECT_EQ(e.size(), 3u) << "no secret, no times";
        rows.push_back(e["origin"].get<std::string>() + " " + e["username"].get<std::string>());
    }
    // Sorted by origin, then by user name in byte order, which puts the capital Z of "Zed" before
    // "ann".
    EXPECT_EQ(rows,
        (std::vector<std::string> { "https://a.example x", "https://b.example Zed",
            "https://b.example ann", "https://b.example bob" }));
    EXPECT_EQ(list["never"], json::array({ "https://never.example" }));

    EXPECT_EQ(reveal_entry(*store, 2), "2");
    EXPECT_EQ(reveal_entry(*store, 99), std::nullopt);
    // Damaged in memory alone, which is enough since reveal_entry() reads the loaded entries.
    // Entry 0 is bob's, with the id 1.
    store->saved.lock()->data.entries[0].secret = "not base64!";
    EXPECT_EQ(reveal_entry(*store, 1), std::nullopt);
    // Only canonical padded Base64 is read.
    const std::string good = store->saved.lock()->data.entries[1].secret;
    // Guards the next step: if the text had no padding, cutting at the first "=" would change
    // nothing and the check would prove nothing.
    ASSERT_EQ(good.back(), '=');
    store->saved.lock()->data.entries[1].secret = good.substr(0, good.find('='));
    EXPECT_EQ(reveal_entry(*store, 2), std::nullopt);

    // One call can delete a login and take a site off the never list. An id or a site that is not
    // there, as in the next call, is no error and changes nothing, so 4 entries become 3.
    ASSERT_TRUE(delete_passwords(*store, 1, std::string("https://never.example")).ok());
    ASSERT_TRUE(delete_passwords(*store, 42, std::string("https://unknown.example")).ok());
    const PasswordData d = on_disk();
    EXPECT_EQ(d.entries.size(), 3u);
    EXPECT_TRUE(d.never.empty());
}

// A write that fails answers with the store's failure text, never "saved"; the change stays in
// memory and reaches the disk with the next save that succeeds.
TEST_F(Passwords, FailingWritesReachTheCaller)
{
    save("ann", "1");
    const QByteArray before = [&] {
        QFile f(path());
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }();
    const auto on_disk_now = [&] {
        QFile f(path());
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    };
    // Each round changes something else, and every write of it fails.
    const struct
    {
        const char *why;
        std::string user, never;
        // Counted through the rounds: ann has id 1 and bob gets 2, then ann is deleted. In the
        // second round dora gets 3 and bob is deleted, so dora alone is left. This works only
        // because failed writes leave their changes in memory.
        std::uint64_t deleted;
        // Starts the failure and returns an object that keeps it up for as long as it lives. The
        // pointer to void lets both kinds of failure share one type and still be destroyed
        // properly.
        std::function<std::shared_ptr<void>()> failing;
        std::string error; // empty: any
    } rounds[] = {
        { "a full disk", "bob", "https://never.example", 1,
            [] { return std::make_shared<test::FileSizeLimit>(16); }, "" },
        { "a stopped process that holds the folder", "dora", "https://never-too.example", 2,
            [&] {
                auto stopped = std::make_shared<test::StoppedHolder>(t.file("secure"));
                EXPECT_TRUE(stopped->holding());
                return stopped;
            },
            "another process of the program holds the folder and does not let go" },
    };
    for (const auto &round : rounds) {
        const struct
        {
            const char *what;
            std::function<core::Result<std::string>()> change;
        } cases[] = {
            { "save",
                [&]() -> core::Result<std::string> {
                    // Recording an offer touches memory alone and so succeeds while writes fail.
                    // Both rounds save the password "2", so "dora:2" further down is a name and a
                    // password, not an id.
                    EXPECT_TRUE(offer(1, round.user, "2"));
                    return decide_offer(*store, "save", std::nullopt);
                } },
            { "never",
                [&]() -> core::Result<std::string> {
                    EXPECT_TRUE(offer(1, "x", "y", round.never));
                    return decide_offer(*store, "never", std::nullopt);
                } },
            { "delete",
                [&]() -> core::Result<std::string> {
                    auto r = delete_passwords(*store, round.deleted, std::nullopt);
                    if (!r)
                        return core::fail(r.error());
                    return std::string();
                } },
        };
        // Has to stay a named variable: it holds the failure through all three changes and ends it
        // with the round, before the next round sets up its own.
        const auto failing = round.failing();
        for (const auto &c : cases) {
            SCOPED_TRACE(std::string(round.why) + ", " + c.what);
            // Timed because the stopped process never lets go of the folder by itself. A save that
            // waited for it without a limit would hang instead of failing.
            QElapsedTimer clock;
            clock.start();
            const core::Result<std::string> r = c.change();
            ASSERT_FALSE(r.ok());
            EXPECT_FALSE(r.error().empty());
            if (!round.error.empty()) {
                EXPECT_EQ(r.error(), round.error);
            }
            EXPECT_NE(r.error(), k_saved_message);
            EXPECT_LT(clock.elapsed(), 5000) << "never a frozen window";
            EXPECT_EQ(on_disk_now(), before) << "the old file stays whole";
        }
    }
    // Memory kept every change: bob saved and deleted, dora saved, ann deleted, both sites
    // never offered.
    EXPECT_EQ(users(), (std::vector<std::string> { "dora:2" }));
    EXPECT_EQ(password_list_json(*store)["never"],
        json::array({ "https://never.example", "https://never-too.example" }));

    // The next write that gets through writes all of it.
    ASSERT_TRUE(delete_passwords(*store, std::nullopt, std::nullopt).ok());
    const PasswordData d = on_disk();
    ASSERT_EQ(d.entries.size(), 1u);
    EXPECT_EQ(d.entries[0].username, "dora");
    // Compared as sets, so the order of the two sites in the file does not matter here.
    EXPECT_EQ(std::set<std::string>(d.never.begin(), d.never.end()),
        (std::set<std::string> { "https://never.example", "https://never-too.example" }));

    // A run without a key says so.
    fake.layer->key_unavailable = true;
    load_key();
    // The vault takes its key during load_key() and not later, so it stays without one although
    // the layer works again. The save can then wrap the password but has nothing to seal the file
    // with.
    fake.layer->key_unavailable = false;
    ASSERT_FALSE(vault_has_key());
    ASSERT_TRUE(offer(1, "carl", "3"));
    const auto keyless = decide_offer(*store, "save", std::nullopt);
    ASSERT_FALSE(keyless.ok());
    EXPECT_EQ(keyless.error(), "no encryption key");
}

// The file's text is made and read by plain functions, so neither a key nor a folder is needed
// here.
TEST(PasswordFile, TextAndStrictReading)
{
    PasswordData d;
    d.entries.push_back({ 7, "https://example.com", "ann", "QUJD", 10, 0 });
    d.never = { "http://a.example" };
    // Compared letter by letter: two spaces of indentation, keys in this fixed order and not
    // sorted, and no line break at the end.
    EXPECT_EQ(passwords_file_text(d),
        "{\n  \"entries\": [\n    {\n      \"id\": 7,\n      \"origin\": \"https://example.com\",\n"
        "      \"username\": \"ann\",\n      \"secret\": \"QUJD\",\n      \"created\": 10,\n"
        "      \"used\": 0\n    }\n  ],\n  \"never\": [\n    \"http://a.example\"\n  ]\n}");
    // Empty data still writes both lists, though reading also accepts a file without them.
    EXPECT_EQ(passwords_file_text({}), "{\n  \"entries\": [],\n  \"never\": []\n}");

    const char *entry = R"("id":1,"origin":"o","username":"u","secret":"s","created":2)";
    // Adds the extra text inside the entry, so it has to begin with a comma. Passing a second "id"
    // that way makes a duplicate key.
    auto with = [&](const std::string &extra) {
        return std::string(R"({"entries":[{)") + entry + extra + "}]}";
    };
    // Unknown keys are ignored, and "used" may be missing. Refused are duplicate keys, a missing
    // creation time, negative or fractional numbers, lists of the wrong type, a byte order mark
    // and text after the end. One bad entry makes the whole file unreadable instead of being
    // skipped.
    const struct
    {
        std::string text;
        bool readable;
    } cases[] = {
        { "{}", true },
        { with(""), true },
        { with(R"(,"used":3,"note":"ignored")"), true },
        { R"({"entries":[{"id":1,"origin":"o","username":"u","secret":"s"}]})", false },
        { with(R"(,"id":2)"), false },
        { with(R"(,"used":-1)"), false },
        { with(R"(,"used":1.5)"), false },
        { R"({"entries":[{"id":-1,"origin":"o","username":"u","secret":"s","created":2}]})",
            false },
        { R"({"entries":{},"never":[]})", false },
        { R"({"never":[1]})", false },
        { R"({"never":["a"],"never":["b"]})", false },
        { "[]", false },
        { "\xEF\xBB\xBF{}", false },
        { "{} x", false },
    };
    for (const auto &c : cases)
        EXPECT_EQ(parse_passwords(c.text).has_value(), c.readable) << c.text;
    EXPECT_EQ(parse_passwords(with(""))->entries[0].used, 0u);
}

// There are two layers: the vault key seals the file as a whole, and the protection layer wraps
// each password inside it. Opening the file therefore still shows no password.
TEST_F(Passwords, FileIsSealedAndPasswordsWrappedOneByOne)
{
    save("ann", "correct horse battery staple");
    const QByteArray raw = t.read("secure/passwords.json");
    EXPECT_TRUE(raw.startsWith(k_vault_magic));
    const PasswordData d = on_disk();
    ASSERT_EQ(d.entries.size(), 1u);
    // The secret is the layer's blob in standard Base64.
    EXPECT_EQ(fake.layer->unprotect(
                  QByteArray::fromBase64(QByteArray::fromStdString(d.entries[0].secret))),
        QByteArray("correct horse battery staple"));
    // A new store has nothing in memory, so the password now has to come out of the file through
    // both layers.
    reload();
    EXPECT_EQ(users(), std::vector<std::string> { "ann:correct horse battery staple" });
}

TEST(PasswordFileOnDisk, NoPasswordInTheClearAnywhereInTheDataFolder)
{
    // The real per-user layer, its key in a configuration folder of its own.
    TempFolder t;
    // Lies beside "data" and not in it, so the searches below cover what the program stores but
    // not the key of this layer. It has to be in place before the vault key is loaded.
    const test::UserKeyFolder user_key(t.file("config"));
    os::set_data_protection(nullptr);
    QDir().mkpath(t.file("data/secure"));
    QDir().mkpath(t.file("data/logs"));
    load_vault_key(t.file("data/secure"), t.file("data/logs/vault.log"), {});
    ASSERT_TRUE(vault_has_key());

    auto store = load_passwords(t.file("data/secure/passwords.json"));
    const std::string password = "Tr0ub4dor&3-unique";
    // The last field is the callback for the saving switch. Left empty, it does not stop the offer
    // from being recorded.
    OfferRequest r { false, k_site, 4, "ann-the-user", password, {} };
    ASSERT_TRUE(record_offer(*store, r));
    ASSERT_TRUE(announce_password_offer(*store, 4));
    ASSERT_EQ(decided(*store, "save", std::nullopt), k_saved_message);

    const QByteArray plain = QByteArray::fromStdString(password);
    EXPECT_EQ(t.files_containing("data", plain), QStringList {});
    // A password that was merely encoded would pass the search for its plain text, so its Base64
    // form is looked for too.
    EXPECT_EQ(t.files_containing("data", plain.toBase64()), QStringList {});
    EXPECT_EQ(t.files_containing("data", "ann-the-user"), QStringList {})
        << "the whole file is sealed";
    // Inside the seal the password is wrapped on its own as well.
    const auto text = read_sealed_text(t.file("data/secure/passwords.json"), false);
    ASSERT_TRUE(text);
    EXPECT_FALSE(text->contains(QString::fromStdString(password)));
    EXPECT_FALSE(text->contains(QString::fromLatin1(plain.toBase64())));
    // Finding nothing would also be the result if nothing had been stored. A fresh load with one
    // entry shows that the login did reach the file.
    EXPECT_EQ(
        load_passwords(t.file("data/secure/passwords.json"))->saved.lock()->data.entries.size(),
        1u);
    EXPECT_EQ(reveal_entry(*store, 1), password);
}

TEST_F(Passwords, StoreThatFailsToReadIsNotOverwritten)
{
    const struct
    {
        const char *what;
        QByteArray content;
        // The sealed cases open without trouble and fail only when their content is read. The
        // other one is written as it stands, without a seal.
        bool seal; // sealed under the current key
    } cases[] = {
        { "not JSON", "{\"entries\": [", false },
        { "an entry without its creation time",
            R"({"entries":[{"id":1,"origin":"o","username":"u","secret":"s"}]})", true },
        { "not UTF-8", "{\"never\": [\"\xff\"]}", true },
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Both files go before each case, or a copy left by the case before could pass for this
        // one's. The first time there is nothing to remove, which does no harm.
        QFile::remove(path());
        QFile::remove(path() + ".bad");
        if (c.seal)
            ASSERT_TRUE(seal_file(path(), c.content).ok());
        else
            t.write("secure/passwords.json", c.content);
        // Read before the load, because loading is what moves the file aside.
        const QByteArray before = t.read("secure/passwords.json");
        reload();
        EXPECT_TRUE(store->saved.lock()->data.entries.empty());
        EXPECT_FALSE(t.exists("secure/passwords.json")) << "moved aside at once";
        EXPECT_EQ(t.read("secure/passwords.json.bad"), before) << "moved aside as it was";
        save("ann", "pw");
        EXPECT_EQ(t.read("secure/passwords.json.bad"), before) << "not touched by the save";
        EXPECT_EQ(on_disk().entries.size(), 1u);
        // By now a readable file is in place, so a further save must not move it over the kept
        // copy.
        save("bob", "pw");
        EXPECT_EQ(t.read("secure/passwords.json.bad"), before) << "only the first save";
    }
}

TEST_F(Passwords, SealedStoreOfAnotherKeyIsKept)
{
    save("ann", "pw");
    const QByteArray sealed = t.read("secure/passwords.json");

    // A run without a key: nothing is written over the file.
    fake.layer->fail_protect = true;
    fake.layer->fail_unprotect = true;
    // With wrapping and unwrapping both failing, this load ends without a key, and the one the
    // fixture had loaded is gone.
    load_key();
    ASSERT_FALSE(vault_has_key());
    fake.layer->fail_protect = false;
    fake.layer->fail_unprotect = false;
    // The store starts empty because the file cannot be opened, not because it is damaged. That is
    // why it stays where it is, unlike in the test above.
    reload();
    EXPECT_TRUE(store->saved.lock()->data.entries.empty());
    ASSERT_TRUE(offer(1, "bob", "pw"));
    EXPECT_EQ(decided(*store, "save", std::nullopt), "!no encryption key") << "never \"saved\"";
    EXPECT_EQ(t.read("secure/passwords.json"), sealed);
    EXPECT_FALSE(t.exists("secure/passwords.json.bad"));

    // The next run makes a new key: the file it cannot open is moved aside before the first save.
    load_key();
    ASSERT_TRUE(vault_has_key());
    reload();
    EXPECT_TRUE(store->saved.lock()->data.entries.empty());
    save("carl", "pw");
    EXPECT_EQ(t.read("secure/passwords.json.bad"), sealed);
    EXPECT_EQ(on_disk().entries.size(), 1u);
}

TEST_F(Passwords, TwoProcessesOnOneFileKeepEachOthersLogins)
{
    save("ann", "old");
    save("gone", "x");
    // A second run on the same folder (a private window) loads the same file.
    std::shared_ptr<PasswordStore> first = store;
    reload();
    std::shared_ptr<PasswordStore> second = store;

    store = first;
    // The first store knows the ids 1 and 2 and gives bob 3. The second has not seen this and
    // would give cid 3 as well, so its save has to take the file's present content into account.
    save("bob", "b1"); // takes the id the second one is about to take too
    store = second;
    save("cid", "c1");
    save("ann", "new"); // a new password for a login both have
    // Entry 1 is "gone", which both loaded. Its id is looked up in the first store, while the
    // second one deletes it.
    ASSERT_TRUE(delete_passwords(*second, first->saved.lock()->data.entries[1].id, {}).ok());
    // The first store still remembers ann's old password and the deleted login. Its next write
    // must bring neither of them back.
    store = first;
    ASSERT_TRUE(offer(1, "x", "y", "https://never.example"));
    ASSERT_TRUE(announce_password_offer(*store, 1));
    ASSERT_EQ(decided(*store, "never", std::nullopt), "");

    const PasswordData disk = on_disk();
    std::vector<std::string> logins;
    std::set<std::uint64_t> ids;
    for (const PasswordEntry &e : disk.entries) {
        logins.push_back(e.username + ":" + *reveal_secret(e.secret));
        ids.insert(e.id);
    }
    EXPECT_EQ(logins, (std::vector<std::string> { "ann:new", "bob:b1", "cid:c1" }));
    EXPECT_EQ(ids.size(), disk.entries.size()) << "each login keeps an id of its own";
    EXPECT_EQ(disk.never, std::vector<std::string> { "https://never.example" });
    reload();
    auto read_back = users();
    // users() goes by the last save and the list above by the file, so both are compared in name
    // order.
    std::sort(read_back.begin(), read_back.end());
    EXPECT_EQ(read_back, logins);
}
