/*
 * Drives the studio's API key from typing to storage and use, against a fake studio and a fake
 * protection scope. A key given to `studio_connect` is checked for form, tried on the studio's
 * model list, and only after acceptance put in `state` and sealed in `secure/studio-key`. The
 * tests therefore compare three places: the headers the fake received, the key in memory and the
 * text in the file. The last test covers the later use of the key, where a base URL decides
 * whether it is handed out and whether the studio program is started.
 */
#include <qcoro/qcorotask.h>

#include <gtest/gtest.h>

#include "fakes/fake_studio_server.h"
#include "settings/fake_protection.h"
#include "settings/vault.h"
#include "studio/studio_link.h"
#include "studio_fixture.h"

using namespace velok;
using namespace velok::studio;
using velok::test::StudioFixture;

namespace {

struct StudioKey : ::testing::Test, StudioFixture
{
    // Members are built before the constructor's body runs, so the fake protection is already in
    // place when `load_vault_key` is called there.
    velok::test::FakeProtectionScope protection;
    std::unique_ptr<velok::test::FakeStudioServer> studio;

    StudioKey()
    {
        QDir().mkpath(dir.file("secure"));
        QDir().mkpath(dir.file("logs"));
        settings::load_vault_key(dir.file("secure"), dir.file("logs/vault.log"), {});
    }
    // Setting `state->port` is what leads `studio_connect` to the fake, so a test that skips this
    // call has no studio to reach. The model list is deliberately uneven: "b" has no `loaded`
    // member, "a" is loaded but comes second, and the entry with the number 5 as its id must be
    // left out.
    void serve(const QByteArray &key)
    {
        studio = std::make_unique<velok::test::FakeStudioServer>();
        state->port = studio->port();
        studio->set_key(key);
        studio->set_models(
            R"([{"id": "b"}, {"id": "a", "loaded": true}, {"id": "c", "loaded": false},
            {"id": 5, "loaded": true}])");
    }
    core::Result<std::vector<std::string>> connect(const std::string &key)
    {
        return velok::test::finish(studio_connect(state, key));
    }
    QByteArray key_file() const { return dir.read("secure/studio-key"); }
};

} // namespace

TEST_F(StudioKey, APlainKeyFromAnOlderVersionIsSealedWhenRead)
{
    dir.write("secure/studio-key", "  sk-unsloth-old \n");
    auto loaded = load_studio_key(dir.file("secure/studio-key"));
    EXPECT_EQ(loaded->key.get(), "sk-unsloth-old");
    EXPECT_TRUE(key_file().startsWith(settings::k_vault_magic));
    // Sealing keeps the file's text as it was, blanks and newline included; only the key in memory
    // is trimmed.
    EXPECT_EQ(settings::read_sealed_text(dir.file("secure/studio-key"), false),
        QStringLiteral("  sk-unsloth-old \n"));
    // A missing file gives an empty key, not a failure.
    EXPECT_EQ(load_studio_key(dir.file("missing"))->key.get(), "");
}

TEST_F(StudioKey, AGoodKeyIsSealedAndListsTheModelsLoadedFirst)
{
    serve("sk-unsloth-good");
    auto refused = connect("sk-unsloth-bad");
    ASSERT_FALSE(refused);
    EXPECT_EQ(
        refused.error(), "Студия не приняла ключ: создайте новый в её настройках (Settings → API)");
    EXPECT_FALSE(dir.exists("secure/studio-key"));
    // A refusal must leave no trace: neither a file nor a state message.
    EXPECT_TRUE(states().empty());

    auto ids = connect("  sk-unsloth-good\n");
    ASSERT_TRUE(ids) << ids.error();
    // "a" moves to the front because it is loaded; a missing `loaded` and a false one both count
    // as not loaded.
    EXPECT_EQ(*ids, (std::vector<std::string> { "a", "b", "c" }));
    EXPECT_EQ(state->key.get(), "sk-unsloth-good");
    EXPECT_EQ(settings::read_sealed_text(dir.file("secure/studio-key"), false),
        QStringLiteral("sk-unsloth-good"));
    ASSERT_EQ(states().size(), 1u);
    EXPECT_TRUE(states().back()["keySaved"]);

    // A blank key uses the stored one, which is neither checked again for its form nor saved.
    const QByteArray sealed = key_file();
    auto again = connect("   ");
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(key_file(), sealed);
    std::optional<QByteArray> sent_key;
    // Each match overwrites the one before, so the last models request in the list decides.
    for (const auto &r : studio->requests())
        if (r.target == "/v1/models")
            sent_key = r.header("authorization");
    EXPECT_EQ(sent_key, "Bearer sk-unsloth-good");

    // A refused key leaves the stored one and its file alone.
    auto bad = connect("sk-other");
    ASSERT_FALSE(bad);
    EXPECT_EQ(state->key.get(), "sk-unsloth-good");
    EXPECT_EQ(key_file(), sealed);
}

TEST_F(StudioKey, TheKeyGoesOnlyToTheStudiosOwnAddress)
{
    serve("sk-unsloth-good");
    velok::test::FakeStudioServer elsewhere; // takes any key
    elsewhere.set_models(R"([{"id": "elsewhere"}])");
    studio->set_models_moved(elsewhere.url() + "/v1/models");
    auto moved = connect("sk-unsloth-good");
    // Zero requests is stricter than a missing header: the other address is not contacted at all,
    // and the redirect's own status becomes the error.
    EXPECT_EQ(elsewhere.requests().size(), 0);
    ASSERT_FALSE(moved);
    EXPECT_EQ(moved.error(), "Студия ответила 307 Temporary Redirect");
    EXPECT_FALSE(dir.exists("secure/studio-key"));

    // Within the studio's own address the redirect is followed, the key with it.
    studio->set_models_moved("/v1/models?moved=1");
    auto ids = connect("sk-unsloth-good");
    ASSERT_TRUE(ids) << ids.error();
    EXPECT_EQ(*ids, (std::vector<std::string> { "a", "b", "c" }));
    std::optional<QByteArray> followed_with;
    for (const auto &r : studio->requests())
        if (r.target == "/v1/models?moved=1")
            followed_with = r.header("authorization");
    EXPECT_EQ(followed_with, "Bearer sk-unsloth-good");
}

TEST_F(StudioKey, KeysOfTheWrongFormAndMissingKeys)
{
    auto none = connect(" ");
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error(), "Нужен API-ключ студии");
    // These fail on form alone, since no fake is running here. The prefix is matched with its
    // case, and the last key is 3 + 510 = 513 characters long. All three get the same message.
    for (const std::string &key :
        { std::string("sk"), std::string("SK-unsloth-x"), "sk-" + std::string(510, 'x') }) {
        auto r = connect(key);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), "Ключ студии начинается с sk-unsloth-");
    }
    // No studio anywhere: the start's own message.
    auto down = connect("sk-unsloth-x");
    ASSERT_FALSE(down);
    EXPECT_EQ(down.error(), "Tessary не установлен");
}

TEST_F(StudioKey, TwoConnectionsAtOnceLeaveTheFileAndTheMemoryAgreeing)
{
    serve("");
    // This has to follow `serve`, which sets a key of its own; from here on both keys below are
    // accepted.
    studio->set_key(std::nullopt);
    // Both connections are begun before either is finished, so their steps can interleave. Which
    // key wins is left open; the file and the memory just have to hold the same one.
    auto first = studio_connect(state, "sk-unsloth-first");
    auto second = studio_connect(state, "sk-unsloth-second");
    ASSERT_TRUE(velok::test::finish(std::move(first)));
    ASSERT_TRUE(velok::test::finish(std::move(second)));
    EXPECT_EQ(settings::read_sealed_text(dir.file("secure/studio-key"), false),
        QString::fromStdString(state->key.get()));
}

TEST_F(StudioKey, TheAgentGetsTheKeyOnlyForTheStudiosApi)
{
    state->key.set("sk-unsloth-k");
    const std::string api = "http://127.0.0.1:" + std::to_string(state->port) + "/v1";
    // Blanks around the URL and slashes at its end are ignored, but the rest must match whole:
    // `/v1/chat` below gets no key although it starts with the API's address.
    EXPECT_EQ(studio_key_for_base_url(*state, "  " + api + "// "), "sk-unsloth-k");
    EXPECT_EQ(studio_key_for_base_url(*state, api + "/chat"), std::nullopt);
    EXPECT_EQ(studio_key_for_base_url(*state, "https://api.example.com/v1"), std::nullopt);

    // Another provider, or the studio's API with no studio installed: nothing is started.
    EXPECT_TRUE(velok::test::finish(ensure_studio_running(state, "https://api.example.com/v1")));
    EXPECT_TRUE(velok::test::finish(ensure_studio_running(state, api + "/")));
    EXPECT_TRUE(states().empty());

    // Installed but silent: the agent's first request starts it.
    install_program();
    auto started = velok::test::finish(ensure_studio_running(state, api));
    ASSERT_TRUE(started) << started.error();
    EXPECT_TRUE(studio_process_alive(*state));
    // With blanks around it the base URL is not matched, so nothing more is started.
    EXPECT_TRUE(velok::test::finish(ensure_studio_running(state, " " + api)));
}
