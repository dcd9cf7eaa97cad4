/*
 * Exercises the page storage: a string map kept in memory and written to a sealed file after each
 * change. The fixture loads a vault key into a temporary folder, then the tests run operations on
 * a loaded map and read the file back unsealed through stored(). Failing writes, an unreadable old
 * file and two maps on one file are covered this way. The remaining tests need no file and look at
 * which page addresses may call the storage and which address patterns a host is granted.
 */
#include <QFile>

#include <cstdlib>
#include <functional>
#include <gtest/gtest.h>
#include <optional>

#include "core/json.h"
#include "services/page_storage_rules.h"
#include "settings/fake_protection.h"
#include "settings/file_size_limit.h"
#include "settings/vault.h"
#include "support/temp_folder.h"

using namespace velok;
using namespace velok::services;
using velok::test::FakeProtectionScope;
using velok::test::TempFolder;

namespace {

struct PageStorageTest : ::testing::Test
{
    TempFolder t;
    // A member, so it is in place before SetUp loads the key and stays until the test is over.
    FakeProtectionScope fake;

    void SetUp() override
    {
        t.write("secure/.keep", "");
        // The key is state of the process and not of this fixture, so each test loads its own,
        // from its own folder. Without a key, writes fail with "no encryption key".
        settings::load_vault_key(t.file("secure"), t.file("vault.log"), {});
        ASSERT_TRUE(settings::vault_has_key());
    }
    QString path() const { return t.file("secure/mirelo-storage.json"); }
    // Unseals the file and gives its text. A file that is missing or cannot be read gives "none",
    // which no stored map can equal since a map starts with a brace.
    std::string stored() const
    {
        return settings::read_sealed_text(path(), false).value_or("none").toStdString();
    }
};

// Stands in for the infrastructure check. The dot in the suffix matters: "evilcorp.example" ends
// with "corp.example" but is not below it.
bool on_infra(std::string_view host)
{
    return host == "corp.example" || host.ends_with(".corp.example");
}

} // namespace

TEST_F(PageStorageTest, PutGetDelWriteTheWholeMapSealed)
{
    infra::PageStorage s = infra::load_page_storage(path());
    EXPECT_EQ(*page_storage_op(s, "put", "b", std::string("2")), json(true));
    // A put without a value stores the empty string. The key then exists, so get answers "" for it
    // and null only for a key that is absent, such as "c".
    EXPECT_EQ(*page_storage_op(s, "put", "a", std::nullopt), json(true));
    EXPECT_EQ(*page_storage_op(s, "get", "a", std::nullopt), json(""));
    EXPECT_EQ(*page_storage_op(s, "get", "b", std::nullopt), json("2"));
    EXPECT_EQ(*page_storage_op(s, "get", "c", std::nullopt), json(nullptr));
    // The raw bytes begin with the vault's marker, so the map does not lie on disk as plain JSON.
    EXPECT_TRUE(t.read("secure/mirelo-storage.json").startsWith(settings::k_vault_magic));
    EXPECT_EQ(stored(), R"({"a":"","b":"2"})");
    // A key that was never there: removed all the same, and the file written again.
    QFile::remove(path());
    EXPECT_EQ(*page_storage_op(s, "del", "never", std::nullopt), json(true));
    EXPECT_EQ(stored(), R"({"a":"","b":"2"})");
    EXPECT_EQ(*page_storage_op(s, "del", "b", std::nullopt), json(true));
    EXPECT_EQ(*page_storage_op(s, "get", "b", std::nullopt), json(nullptr));

    // Operation names are case-sensitive. The refusal comes as an error naming the word given, and
    // neither the map nor the file changes.
    auto unknown = page_storage_op(s, "PUT", "a", std::string("x"));
    ASSERT_FALSE(unknown.ok());
    EXPECT_EQ(unknown.error(), "Unknown operation PUT");
    EXPECT_EQ(stored(), R"({"a":""})");

    // A later run reads the map back.
    EXPECT_EQ(infra::load_page_storage(path()).entries.at("a"), "");
}

TEST_F(PageStorageTest, AFileThatCannotBeReadIsKeptNotOverwritten)
{
    // One member that is no string: the map starts empty, and the first write keeps the file.
    const QByteArray old = R"({"private_key":"-----BEGIN PGP-----","n":2})";
    t.write("secure/mirelo-storage.json", old);
    infra::PageStorage s = infra::load_page_storage(path());
    EXPECT_TRUE(s.entries.empty());
    EXPECT_EQ(*page_storage_op(s, "put", "k", std::string("v")), json(true));
    EXPECT_EQ(stored(), R"({"k":"v"})");
    const QString bad = t.file("secure/mirelo-storage.json.bad");
    // The old file was plain text and is still readable here byte for byte, so nothing in it was
    // lost when the new map took its place.
    EXPECT_EQ(settings::read_sealed_text(bad, false).value_or("none").toUtf8(), old);
    // Only once: later writes replace the file as usual.
    EXPECT_EQ(*page_storage_op(s, "put", "k", std::string("w")), json(true));
    // If the second write kept a copy again, the first map {"k":"v"} would now stand here in place
    // of the old content.
    EXPECT_EQ(settings::read_sealed_text(bad, false).value_or("none").toUtf8(), old);
    EXPECT_EQ(stored(), R"({"k":"w"})");
}

// A failed write reports its reason but does not undo the change in memory, so the map can be
// ahead of the file until a later write succeeds.
TEST_F(PageStorageTest, WritesThatFailSayWhyAndTheMapKeepsTheChange)
{
    // Holds the limit only while it has a value. Being an object, it is also lifted when a fatal
    // assertion leaves the test early.
    std::optional<test::FileSizeLimit> limit;
    struct Case
    {
        const char *what;
        std::function<void()> break_disk, mend_disk;
        const char *reason;
    } cases[] = {
        { "no key this run",
            [&] {
                // With protection failing and a fresh folder that holds no key, the load leaves
                // the process without one.
                fake.layer->fail_protect = true;
                settings::load_vault_key(t.file("secure-2"), t.file("vault.log"), {});
            },
            [&] { settings::load_vault_key(t.file("secure"), t.file("vault.log"), {}); },
            "no encryption key" },
        { "a disk that takes no more", [&] { limit.emplace(16); }, [&] { limit.reset(); },
            "write failed: File too large" },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        QFile::remove(path());
        // The first case leaves this flag set, since its mending only loads the existing key
        // again.
        fake.layer->fail_protect = false;
        infra::PageStorage s = infra::load_page_storage(path());
        ASSERT_EQ(*page_storage_op(s, "put", "a", std::string("1")), json(true));
        const QByteArray before = t.read("secure/mirelo-storage.json");
        c.break_disk();
        // The name of the operation doubles as the key: put writes "put"="2", and del removes
        // "del", which never existed. Both must try to write and so both must fail.
        for (const char *op : { "put", "del" }) {
            auto r = page_storage_op(s, op, op, std::string("2"));
            ASSERT_FALSE(r.ok()) << op;
            EXPECT_EQ(r.error(), c.reason) << op;
        }
        EXPECT_EQ(*page_storage_op(s, "get", "put", std::nullopt), json("2"));
        // The same bytes as before the failure: a write that stops halfway must not damage the
        // file already there.
        EXPECT_EQ(t.read("secure/mirelo-storage.json"), before);
        // Once there is room again, the next write takes what the failed one could not.
        c.mend_disk();
        ASSERT_EQ(*page_storage_op(s, "put", "b", std::string("3")), json(true));
        // Three sources meet here: "a" from before the failure, "put" from the failed write, and
        // "b" from this one.
        EXPECT_EQ(stored(), R"({"a":"1","b":"3","put":"2"})");
    }
}

// Each map writes only its own changes over what the file holds now, and not its whole memory.
// Otherwise the last writer would erase the other's keys or bring back removed ones.
TEST_F(PageStorageTest, TwoProcessesOnOneFileKeepEachOthersKeys)
{
    infra::PageStorage first = infra::load_page_storage(path());
    ASSERT_EQ(*page_storage_op(first, "put", "shared", std::string("0")), json(true));
    ASSERT_EQ(*page_storage_op(first, "put", "gone", std::string("0")), json(true));
    // A second run on the same folder (a private window) loads the same file.
    infra::PageStorage second = infra::load_page_storage(path());
    ASSERT_EQ(*page_storage_op(first, "put", "a", std::string("1")), json(true));
    ASSERT_EQ(*page_storage_op(second, "put", "b", std::string("2")), json(true));
    ASSERT_EQ(*page_storage_op(second, "del", "gone", std::nullopt), json(true));
    // The first map still remembers "gone" from its own put, yet this write must not restore it,
    // because the second map has deleted it from the file since.
    ASSERT_EQ(*page_storage_op(first, "put", "shared", std::string("1")), json(true));
    EXPECT_EQ(stored(), R"({"a":"1","b":"2","shared":"1"})");
    // Each sees the other's keys after its own next write, and a key neither touched stays.
    ASSERT_EQ(*page_storage_op(second, "put", "c", std::string("3")), json(true));
    EXPECT_EQ(stored(), R"({"a":"1","b":"2","c":"3","shared":"1"})");
    // The second map loaded "shared" as "0" and never changed it; its last write took over the "1"
    // that the first had stored.
    EXPECT_EQ(*page_storage_op(second, "get", "shared", std::nullopt), json("1"));
    EXPECT_EQ(*page_storage_op(second, "get", "a", std::nullopt), json("1"));
}

// The scheme must be https and the host is judged by the given function; port, path, query and
// fragment play no part.
TEST(PageStorageCaller, OnlyHttpsPagesOfTheInfrastructure)
{
    struct Case
    {
        const char *url;
        bool allowed;
    } cases[] = {
        { "https://corp.example/", true },
        { "https://pwa.corp.example/app?x#y", true },
        { "https://pwa.corp.example:8443/", true },
        { "http://pwa.corp.example/", false },
        { "https://evilcorp.example/", false },
        { "https://corp.example.evil.test/", false },
        { "file:///corp.example/", false },
        { "data:text/html,corp.example", false },
        { "about:blank", false },
        { "", false },
        { "not a url", false },
    };
    for (const Case &c : cases)
        EXPECT_EQ(storage_caller_allowed(c.url, on_infra), c.allowed) << c.url;
}

// In self-test mode the pages of the test base are granted too, though their loopback address
// is no infrastructure host; other ports and names of that machine are not.
TEST(PageStorageCaller, SelfTestPagesOfTheTestBase)
{
    ::setenv("ZARN_E2E_BASE", "http://127.0.0.1:9", 1);
    // The base address alone grants nothing; the mode has to be switched on as well.
    EXPECT_FALSE(storage_caller_allowed("http://127.0.0.1:9/page", on_infra)) << "mode off";
    ::setenv("ZARN_E2E", "1", 1);
    // Scheme, host and port must all equal those of the base. "localhost" is refused although it
    // usually means the same machine, as names are not resolved.
    struct Case
    {
        const char *url;
        bool allowed;
    } cases[] = {
        { "http://127.0.0.1:9/page", true },
        { "http://127.0.0.1:9/__pwa/storage?x", true },
        { "http://127.0.0.1:8/page", false },
        { "http://localhost:9/page", false },
        { "https://127.0.0.1:9/page", false },
        { "https://corp.example/", true },
    };
    for (const Case &c : cases)
        EXPECT_EQ(storage_caller_allowed(c.url, on_infra), c.allowed) << c.url;
    ::unsetenv("ZARN_E2E");
    ::unsetenv("ZARN_E2E_BASE");
}

TEST(PageStorageGrant, PatternsByKindOfHost)
{
    // The host is put in lower case for both the identifier and the patterns. A domain gets two
    // patterns, as "*." does not cover the domain itself.
    auto domain = storage_capability("Corp.Example");
    ASSERT_TRUE(domain);
    EXPECT_EQ(domain->identifier, "mirelo-storage-corp.example");
    EXPECT_EQ(domain->webviews, std::vector<std::string> { "tab-*" });
    EXPECT_EQ(domain->remote_urls,
        (std::vector<std::string> { "https://corp.example", "https://*.corp.example" }));
    EXPECT_EQ(domain->permissions, std::vector<std::string> { "allow-mirelo-storage" });

    // An address has no names below it, so only the exact pattern is given.
    auto ip = storage_capability("10.0.0.7");
    ASSERT_TRUE(ip);
    EXPECT_EQ(ip->remote_urls, std::vector<std::string> { "https://10.0.0.7" });

    // No grant for an empty host, a bracketed IPv6 address, a port, letters outside ASCII, an
    // underscore or a blank.
    for (const char *refused : { "", "[::1]", "corp.example:8443", "кто.рф", "a_b.example", "a b" })
        EXPECT_FALSE(storage_capability(refused)) << refused;
}
