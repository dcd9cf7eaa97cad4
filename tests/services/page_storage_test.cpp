#include <QFile>

#include <cstdlib>
#include <gtest/gtest.h>

#include "core/json.h"
#include "services/page_storage_rules.h"
#include "settings/fake_protection.h"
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
    FakeProtectionScope fake;

    void SetUp() override
    {
        t.write("secure/.keep", "");
        settings::load_vault_key(t.file("secure"), t.file("vault.log"), {});
        ASSERT_TRUE(settings::vault_has_key());
    }
    QString path() const { return t.file("secure/mirelo-storage.json"); }
    std::string stored() const
    {
        return settings::read_sealed_text(path(), false).value_or("none").toStdString();
    }
};

bool on_infra(std::string_view host)
{
    return host == "corp.example" || host.ends_with(".corp.example");
}

} // namespace

TEST_F(PageStorageTest, PutGetDelWriteTheWholeMapSealed)
{
    infra::PageStorage s = infra::load_page_storage(path());
    EXPECT_EQ(*page_storage_op(s, "put", "b", std::string("2")), json(true));
    EXPECT_EQ(*page_storage_op(s, "put", "a", std::nullopt), json(true));
    EXPECT_EQ(*page_storage_op(s, "get", "a", std::nullopt), json(""));
    EXPECT_EQ(*page_storage_op(s, "get", "b", std::nullopt), json("2"));
    EXPECT_EQ(*page_storage_op(s, "get", "c", std::nullopt), json(nullptr));
    EXPECT_TRUE(t.read("secure/mirelo-storage.json").startsWith(settings::k_vault_magic));
    EXPECT_EQ(stored(), R"({"a":"","b":"2"})");
    // A key that was never there: removed all the same, and the file written again.
    QFile::remove(path());
    EXPECT_EQ(*page_storage_op(s, "del", "never", std::nullopt), json(true));
    EXPECT_EQ(stored(), R"({"a":"","b":"2"})");
    EXPECT_EQ(*page_storage_op(s, "del", "b", std::nullopt), json(true));
    EXPECT_EQ(*page_storage_op(s, "get", "b", std::nullopt), json(nullptr));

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
    EXPECT_EQ(settings::read_sealed_text(bad, false).value_or("none").toUtf8(), old);
    // Only once: later writes replace the file as usual.
    EXPECT_EQ(*page_storage_op(s, "put", "k", std::string("w")), json(true));
    EXPECT_EQ(settings::read_sealed_text(bad, false).value_or("none").toUtf8(), old);
    EXPECT_EQ(stored(), R"({"k":"w"})");
}

TEST_F(PageStorageTest, WithoutAKeyWritesFailAndTheMapKeepsTheChange)
{
    infra::PageStorage s = infra::load_page_storage(path());
    ASSERT_EQ(*page_storage_op(s, "put", "a", std::string("1")), json(true));
    fake.layer->fail_protect = true;
    settings::load_vault_key(t.file("secure-2"), t.file("vault.log"), {});
    ASSERT_FALSE(settings::vault_has_key());
    EXPECT_EQ(*page_storage_op(s, "put", "a", std::string("2")), json(false));
    EXPECT_EQ(*page_storage_op(s, "get", "a", std::nullopt), json("2"));
    EXPECT_EQ(*page_storage_op(s, "del", "a", std::nullopt), json(false));
    EXPECT_TRUE(t.read("secure/mirelo-storage.json").startsWith(settings::k_vault_magic));
}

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
    EXPECT_FALSE(storage_caller_allowed("http://127.0.0.1:9/page", on_infra)) << "mode off";
    ::setenv("ZARN_E2E", "1", 1);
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
    auto domain = storage_capability("Corp.Example");
    ASSERT_TRUE(domain);
    EXPECT_EQ(domain->identifier, "mirelo-storage-corp.example");
    EXPECT_EQ(domain->webviews, std::vector<std::string> { "tab-*" });
    EXPECT_EQ(domain->remote_urls,
        (std::vector<std::string> { "https://corp.example", "https://*.corp.example" }));
    EXPECT_EQ(domain->permissions, std::vector<std::string> { "allow-mirelo-storage" });

    auto ip = storage_capability("10.0.0.7");
    ASSERT_TRUE(ip);
    EXPECT_EQ(ip->remote_urls, std::vector<std::string> { "https://10.0.0.7" });

    for (const char *refused : { "", "[::1]", "corp.example:8443", "кто.рф", "a_b.example", "a b" })
        EXPECT_FALSE(storage_capability(refused)) << refused;
}
