// The account window's commands in the real engine, against loopback fakes of the account APIs.
#include <QBuffer>
#include <QFile>
#include <QImage>

#include "infra/account_rules.h"
#include "infra/account_window.h"
#include "infra/infra_fixture.h"
#include "infra/pgp_keys.h"
#include "infra/platform_look.h"

namespace velok::infra {
namespace {

// Covers the order of the checks: the allow-list comes first, then the session, then the network.
// A refused call therefore gives the same error whether or not somebody is signed in.
TEST_F(InfraEngineTest, RefusedCallsNeverReachTheNetwork)
{
    // Refused before the session is read, also while nobody is signed in.
    auto r = call("account_api",
        { { "service", "notification" }, { "method", "delete" },
            { "path", "/users/me/settings" } });
    ASSERT_FALSE(r.ok());
    // The method was passed in lower case and comes back in upper case, so it is normalised before
    // the message is built.
    EXPECT_EQ(r.error(), "request not allowed: DELETE notification/users/me/settings");
    r = call("account_api", { { "service", "ssopwa" }, { "method", "GET" }, { "path", "/user" } });
    // The trailing slash counts: /user is refused here, while /user/ below passes the list and
    // fails at the sign-in check.
    EXPECT_EQ(r.error(), "request not allowed: GET ssopwa/user");
    // One segment may follow sessions, as abc-1 does in the next test; a second one takes the path
    // off the list.
    r = call("account_keycloak", { { "method", "DELETE" }, { "path", "/account/sessions/a/b" } });
    EXPECT_EQ(r.error(), "request not allowed: DELETE /account/sessions/a/b");
    EXPECT_TRUE(s_fake->requests("/__ssopwa/user").isEmpty());
    r = call("account_api", { { "service", "ssopwa" }, { "method", "GET" }, { "path", "/user/" } });
    EXPECT_EQ(r.error(), k_not_signed_in);
    EXPECT_EQ(s_fake->count("/__ssopwa/user/"), 0);
}

// An HTTP status, even a 403, is a successful result with status and data; the error side is not
// used for it. sign_in starts with k_token1 and the first 401 swaps it for k_token2, which the
// later requests here carry.
TEST_F(InfraEngineTest, AllowedCallsCarryTheCredentialsAndAnswerEveryStatus)
{
    sign_in();
    // The profile record: a 401, one refresh, the second answer.
    auto r = call("account_api",
        { { "service", "ssopwa" }, { "method", "get" }, { "path", "/user/" },
            { "body", nullptr } });
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(*r, json({ { "status", 200 }, { "data", { { "id", 1 } } } }));
    EXPECT_EQ(s_fake->count("/__ssopwa/refresh-token/"), 1);
    const auto users = s_fake->requests("/__ssopwa/user/");
    ASSERT_EQ(users.size(), 2);
    // A null body means no body at all, so the repeated request has no content type either. An
    // empty object, in the PUT below, is sent as {} with one.
    EXPECT_FALSE(users[1].has_header("content-type"));
    EXPECT_TRUE(users[1].body.isEmpty());

    // The GET answer starts with a UTF-8 byte order mark, which has to be dropped before parsing,
    // or the data would not come back as an object. The PUT answer has no body.
    s_fake->on("/__notification/users/me/settings", [](const HttpFake::Request &q) {
        return q.method == "PUT" ? reply(204) : reply(200, "\xEF\xBB\xBF{\"muted\":[]}");
    });
    r = call("account_api",
        { { "service", "notification" }, { "method", "PUT" }, { "path", "/users/me/settings" },
            { "body", json::object() } });
    ASSERT_TRUE(r.ok()) << r.error();
    // An empty answer is an empty string from account_api but null from account_keycloak, as
    // checked further down; callers see the difference.
    EXPECT_EQ(*r, json({ { "status", 204 }, { "data", "" } }));
    const auto put = s_fake->requests("/__notification/users/me/settings").back();
    EXPECT_EQ(put.body, "{}");
    EXPECT_EQ(put.header("content-type"), "application/json");
    EXPECT_EQ(put.header("mirelo-hash"), "hash-1");
    EXPECT_EQ(put.header("cookie"), "access_token=" + QByteArray::fromStdString(k_token2));
    r = call("account_api",
        { { "service", "notification" }, { "method", "GET" }, { "path", "/users/me/settings" } });
    EXPECT_EQ((*r)["data"], json({ { "muted", json::array() } }));

    // The realm's account interface: no cookie, an empty answer is null, a 403 comes back as is.
    const QByteArray realm = "/__keycloak/realms/test/account/sessions/abc-1";
    // A body of blanks counts as empty too.
    s_fake->on(realm, [](const HttpFake::Request &) { return reply(204, "   "); });
    s_fake->on("/__keycloak/realms/test/account",
        [](const HttpFake::Request &) { return reply(403, "<html>forbidden</html>"); });
    r = call("account_keycloak", { { "method", "delete" }, { "path", "/account/sessions/abc-1" } });
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(*r, json({ { "status", 204 }, { "data", nullptr } }));
    EXPECT_FALSE(s_fake->requests(realm).first().has_header("cookie"));
    EXPECT_EQ(s_fake->requests(realm).first().header("authorization"),
        "Bearer " + QByteArray::fromStdString(k_token2));
    r = call("account_keycloak", { { "method", "GET" }, { "path", "/account" } });
    // The body is not JSON, so it is handed over as plain text.
    EXPECT_EQ(*r, json({ { "status", 403 }, { "data", "<html>forbidden</html>" } }));
    // Still the one refresh from the first call: a 403 does not start another.
    EXPECT_EQ(s_fake->count("/__ssopwa/refresh-token/"), 1);
}

// Calls that the service sends to another host go on there without the session's
// credentials, the hash among them: a GET moved with 302, a POST with 307.
TEST_F(InfraEngineTest, RedirectedCallsLeaveEveryCredentialAtHome)
{
    sign_in();
    test::StaticHttpServer other;
    other.set("/user", { 200, "application/json", R"({"id":7})" });
    other.set("/keys", { 200, "application/json", R"({"saved":true})" });
    // Status and target are captured by value, because the returned handler runs later, when the
    // arguments of moved are gone.
    const auto moved = [](int status, const QByteArray &to) {
        return [status, to](const HttpFake::Request &) {
            return HttpFake::Reply { status, { { "Location", to } }, {} };
        };
    };
    s_fake->on("/__ssopwa/user/", moved(302, other.url("/user", "localhost")));
    s_fake->on("/__ssopwa/api/pgp-keys/", moved(307, other.url("/keys")));
    auto r = call(
        "account_api", { { "service", "ssopwa" }, { "method", "GET" }, { "path", "/user/" } });
    ASSERT_TRUE(r.ok()) << r.error();
    // The caller sees the answer of the final host, 200 with its data, and nothing of the 302.
    EXPECT_EQ(*r, json({ { "status", 200 }, { "data", { { "id", 7 } } } }));
    r = call("account_api",
        { { "service", "ssopwa" }, { "method", "POST" }, { "path", "/api/pgp-keys/" },
            { "body", { { "key", "k" } } } });
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(*r, json({ { "status", 200 }, { "data", { { "saved", true } } } }));
    // Checked before the loop, which would pass without testing anything if no request had
    // arrived.
    ASSERT_EQ(other.requests().size(), 2);
    for (const auto &q : other.requests()) {
        EXPECT_FALSE(q.headers.contains("mirelo-hash")) << q.path.toStdString();
        EXPECT_FALSE(q.headers.contains("authorization")) << q.path.toStdString();
        EXPECT_FALSE(q.headers.contains("cookie")) << q.path.toStdString();
    }
    // The first hop, on the infrastructure, had them all.
    const auto first = s_fake->requests("/__ssopwa/api/pgp-keys/").last();
    EXPECT_EQ(first.header("mirelo-hash"), "hash-1");
    EXPECT_TRUE(first.header("authorization").startsWith("Bearer ey"));
}

// The sessions pane after the sign-on service refused the refresh token: the one message
// that asks to sign in again, not the realm's 401.
TEST_F(InfraEngineTest, AnEndedSessionIsOneMessageForThePanes)
{
    sign_in();
    s_fake->on("/__keycloak/realms/test/account/sessions/devices",
        [](const HttpFake::Request &) { return reply(401, R"({"error":"token expired"})"); });
    s_fake->on("/__ssopwa/refresh-token/",
        [](const HttpFake::Request &) { return reply(401, R"({"detail":"expired"})"); });
    auto r = call(
        "account_keycloak", { { "method", "GET" }, { "path", "/account/sessions/devices" } });
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), k_session_ended);
    // Dropping this cookie is what makes the next call end as not signed in, with no second
    // refresh; the count below stays at 1.
    EXPECT_FALSE(has_cookie("refresh_token"));
    r = call("account_api", { { "service", "ssopwa" }, { "method", "GET" }, { "path", "/user/" } });
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), k_not_signed_in);
    EXPECT_EQ(s_fake->count("/__ssopwa/refresh-token/"), 1);
}

// Two saves in a row: the second changes font_size alone, so the other two cookies must survive
// it.
TEST_F(InfraEngineTest, LookCookiesAreReplacedAndLogged)
{
    auto r = call("account_cookies",
        { { "values",
            { { "font_family", "Public Sans Variable" }, { "compact_layout", true },
                { "font_size", 16 }, { "not_a_look", "x" } } } });
    ASSERT_TRUE(r.ok()) << r.error();
    r = call("account_cookies", { { "values", { { "font_size", 18 } } } });
    ASSERT_TRUE(r.ok()) << r.error();
    const json context = *call("account_context", json::object());
    const json &cookies = context["cookies"];
    EXPECT_EQ(cookies.size(), 3u) << cookies.dump();
    EXPECT_EQ(cookies.value("font_family", ""), "Public Sans Variable");
    // Cookies hold text, so the boolean true and the number 18 come back as strings.
    EXPECT_EQ(cookies.value("compact_layout", ""), "true");
    EXPECT_EQ(cookies.value("font_size", ""), "18");
    // Counted in the cookie store itself, because cookies of one name can coexist there under
    // different domains or paths, while the object in the context has one entry per name.
    int font_sizes = 0;
    for (const QNetworkCookie &c : ui_cookies(*s_app)) {
        EXPECT_NE(c.name(), "not_a_look");
        font_sizes += c.name() == "font_size";
    }
    EXPECT_EQ(font_sizes, 1);
    // The log describes the latest save and not the first one: its before line already holds the
    // 16 that the first save wrote. That line names just the cookie being replaced.
    const QString log = QString::fromUtf8(s_folder->read("logs/look.log"));
    const QStringList lines = log.split(u'\n');
    ASSERT_EQ(lines.size(), 4) << log.toStdString(); // three lines, each ended
    EXPECT_EQ(lines[0], "before: font_size=16@corp.example/");
    EXPECT_EQ(lines[1], "set: font_size=18@corp.example/");
    EXPECT_TRUE(lines[2].startsWith("after: ")) << lines[2].toStdString();
    // Values are percent-encoded, so the spaces of the font name appear as %20.
    EXPECT_TRUE(lines[2].contains("font_family=Public%20Sans%20Variable@corp.example/"));
    // Values of another kind write nothing, and leave the log as it was.
    EXPECT_TRUE(call("account_cookies", { { "values", json::array() } }).ok());
    EXPECT_EQ(QString::fromUtf8(s_folder->read("logs/look.log")), log);
}

// Each of the 16 tasks adds a key of its own inside theme and another at the top level. If two
// saves read the same old look and both wrote it back, one task's keys would be lost.
TEST_F(InfraEngineTest, ConcurrentLookSavesLoseNothing)
{
    std::vector<std::shared_ptr<std::atomic<bool>>> done;
    for (int i = 0; i < 16; ++i) {
        // Shared between the task and the waiting test, and atomic so that it can be set from
        // whichever thread finishes the task.
        auto flag = std::make_shared<std::atomic<bool>>(false);
        done.push_back(flag);
        // flag is used after the co_await and lives in the lambda object, not in the coroutine
        // frame, so the lambda has to stay alive until its task ends.
        host::Runtime::instance().spawn([i, flag]() -> QCoro::Task<void> {
            auto saved = apply_account_look(*s_app,
                { { "theme", { { "k" + std::to_string(i), i } } },
                    { "m" + std::to_string(i), i } });
            co_await saved;
            *flag = true;
        });
    }
    ASSERT_TRUE(wait_until([&] {
        for (auto &f : done)
            if (!*f)
                return false;
        return true;
    }));
    const json look = stored_platform_look(*s_app);
    for (int i = 0; i < 16; ++i) {
        // theme is merged key by key; replacing it whole would leave just the last writer's entry.
        EXPECT_EQ(look["theme"]["k" + std::to_string(i)], i) << look.dump();
        EXPECT_EQ(look["m" + std::to_string(i)], i);
    }
    EXPECT_TRUE(look["stamp"].is_string());
    // A patch that is no object stores nothing new.
    const json kept = *call("account_look", { { "look", "dark" } });
    // Equality covers the stamp too, so a rejected patch does not even renew it. A call without a
    // look, below, works as a plain read.
    EXPECT_EQ(kept, look);
    EXPECT_EQ(*call("account_look", json::object()), look);
}

TEST_F(InfraEngineTest, TheLookReachesOpenInfrastructurePages)
{
    const tabs::TabId tab = open_tab("/__pwa/");
    // The first load has to be over before it is counted, or it could be taken for the reload
    // awaited below.
    run_void([tab] { return tabs::wait_tab_load(*s_app, tab, std::chrono::milliseconds(10000)); });
    const int loads = s_fake->count("/__pwa/");
    const json stored = *call("account_look",
        { { "look", { { "language", "en" }, { "theme", { { "colorScheme", "dark" } } } } } });
    // Written into the page's own storage, then the page reloads once.
    ASSERT_TRUE(wait_until([tab] { return tab_storage(tab, "i18nextLng") == "en"; }));
    EXPECT_EQ(tab_storage(tab, "mui-mode"), "dark");
    // The page keeps the stamp of the look it was given, which ties its storage to this very save.
    EXPECT_EQ(tab_storage(tab, "__velok_look2"), stored["stamp"].get<std::string>());
    // Nested JSON: persist:root is an object whose members are themselves JSON text, so
    // themeSettings is parsed a second time.
    const json root = json::parse(tab_storage(tab, "persist:root"));
    EXPECT_EQ(json::parse(root["themeSettings"].get<std::string>())["colorScheme"], "dark");
    ASSERT_TRUE(wait_until([&] { return s_fake->count("/__pwa/") > loads; }));
    // New tab views get the look before the page's own scripts run.
    EXPECT_NE(look_init_script(*s_app).indexOf(QStringLiteral("\"corp.example\"")), -1);
}

TEST_F(InfraEngineTest, KeysAreStoredAndSynchronised)
{
    auto r = call("account_pgp", { { "op", "GET" } });
    // The op is matched by case, unlike the method of account_api.
    EXPECT_EQ(r.error(), "unknown op GET");
    r = call("account_pgp", { { "op", "set" }, { "publicKey", "P" }, { "privateKey", "S" } });
    EXPECT_EQ(r.error(), "keys missing");
    ASSERT_TRUE(call("account_pgp", { { "op", "clear" } }).ok());
    // Cleared keys are reported as null members, not left out.
    EXPECT_EQ(*call("account_pgp", { { "op", "get" } }),
        json({ { "publicKey", nullptr }, { "privateKey", nullptr }, { "passphrase", nullptr } }));

    r = call("mirelo_sync_keys", json::object());
    EXPECT_EQ(r.error(), k_not_signed_in);
    sign_in();
    const QByteArray path = "/__api-storage/storage/messenger/get_settings/";
    s_fake->on(path, [](const HttpFake::Request &) {
        // The service's names with underscores are mapped to the names account_pgp uses, and the
        // unknown member x is ignored.
        return reply(200, R"({"private_key":"S1","public_key":"P1","passphrase":"pw","x":1})");
    });
    r = call("mirelo_sync_keys", json::object());
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(*r, json(k_keys_synced));
    const auto fetch = s_fake->requests(path).first();
    EXPECT_EQ(fetch.method, "GET");
    // No refresh has happened in this test, so it is still the first token. This service gets the
    // bearer token without the cookie or the hash.
    EXPECT_EQ(fetch.header("authorization"), "Bearer " + QByteArray::fromStdString(k_token1));
    EXPECT_EQ(fetch.header("content-type"), "application/json");
    EXPECT_FALSE(fetch.has_header("cookie"));
    EXPECT_FALSE(fetch.has_header("mirelo-hash"));
    EXPECT_EQ(*call("account_pgp", { { "op", "get" } }),
        json({ { "publicKey", "P1" }, { "privateKey", "S1" }, { "passphrase", "pw" } }));
    const json context = *call("account_context", json::object());
    // The exact comparison also shows that the context tells whether a private key exists but
    // never carries the key or its passphrase.
    EXPECT_EQ(context["pgp"], json({ { "publicKey", "P1" }, { "hasPrivate", true } }));

    // Another pair on the service never silently replaces this device's private key.
    s_fake->on(path, [](const HttpFake::Request &) {
        return reply(200, R"({"private_key":"S2","public_key":"P2","passphrase":"pw2"})");
    });
    r = call("mirelo_sync_keys", json::object());
    // P2 and S2 differ from the stored pair, so the sync fails and S1 stays.
    EXPECT_EQ(r.error(), k_keys_other_private);
    EXPECT_EQ((*call("account_pgp", { { "op", "get" } }))["privateKey"], "S1");
    // A 401 with an error object is unreadable, and no refresh is tried.
    s_fake->on(path, [](const HttpFake::Request &) { return reply(401, R"({"detail":"no"})"); });
    EXPECT_EQ(call("mirelo_sync_keys", json::object()).error(), k_keys_unreadable);
    EXPECT_EQ(s_fake->count("/__ssopwa/refresh-token/"), 0);
    s_fake->on(path, [](const HttpFake::Request &) { return reply(500); });
    // A 500 without a body counts as not received, whereas the 401 above did bring a JSON object,
    // though one without keys.
    EXPECT_EQ(call("mirelo_sync_keys", json::object()).error(), k_keys_not_received);
    // The app object is static and outlives this test, so the keys are removed from it by hand.
    ASSERT_TRUE(call("account_pgp", { { "op", "clear" } }).ok());
}

TEST_F(InfraEngineTest, APickedPictureIsCroppedStoredAndUploaded)
{
    sign_in();
    s_fake->on(
        "/__ssopwa/upload/image/", [](const HttpFake::Request &) { return reply(200, "{}"); });
    // Three times as wide as high, so the 256 x 256 result below cannot come from an unchanged
    // picture.
    const QByteArray wide = png(300, 100);
    const std::string data = "data:image/png;base64," + wide.toBase64().toStdString();
    auto r = call("account_avatar", { { "data", data } });
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(*r, "Аватар обновлён");
    const auto upload = s_fake->requests("/__ssopwa/upload/image/").first();
    EXPECT_EQ(upload.method, "POST");
    EXPECT_TRUE(upload.header("content-type").startsWith("multipart/form-data; boundary="));
    // The upload goes without the bearer header but still has the hash.
    EXPECT_FALSE(upload.has_header("authorization"));
    EXPECT_EQ(upload.header("mirelo-hash"), "hash-1");
    EXPECT_TRUE(upload.body.contains("name=\"image\"; filename=\"avatar.png\""));
    // The file's bytes begin after the blank line that ends the part's headers, four characters
    // long, and stop before the line break that leads into the closing boundary.
    const qsizetype start = upload.body.indexOf("\r\n\r\n") + 4;
    const QImage sent
        = QImage::fromData(upload.body.mid(start, upload.body.lastIndexOf("\r\n--") - start));
    EXPECT_EQ(sent.size(), QSize(256, 256));
    // The profile button shows it at once.
    const std::string shown = events("infra:profile").back().payload["avatar"];
    // rfind from position 0 matches at the very start or not at all, so this is a test for a
    // prefix.
    EXPECT_EQ(shown.rfind("data:image/png;base64,", 0), 0u);

    // A refused upload still keeps the picture; the message says why.
    s_fake->on("/__ssopwa/upload/image/", [](const HttpFake::Request &q) {
        // Upload and removal share one path. A DELETE with an empty body gets 500 and anything
        // else 413, so the 500 expected at the end also proves that the removal sent no body.
        return q.method == "DELETE" && q.body.isEmpty() ? reply(500) : reply(413);
    });
    r = call("account_avatar", { { "data", data } });
    // The call succeeds because the picture is stored here; the refused upload shows up in the
    // message alone.
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, "Аватар сохранён, но не отправлен в инфраструктуру: Сервис ответил 413");
    EXPECT_EQ(call("account_avatar", { { "data", "data:image/png;base64,QU=D" } }).error(),
        "Invalid Base64 symbol 68 at offset 3");
    const std::string not_image
        = "data:," + QByteArray("hello, this is no picture").toBase64().toStdString();
    EXPECT_EQ(call("account_avatar", { { "data", not_image } })
                  .error()
                  .rfind("Не удалось открыть изображение: ", 0),
        0u);
    // Removal refused by the service changes nothing here.
    r = call("account_avatar", { { "data", nullptr } });
    EXPECT_EQ(r.error(), "Сервис ответил 500");
    // Null data asks for removal. The service is asked first, so its refusal leaves the active
    // picture, which the next line then clears directly.
    EXPECT_TRUE(mirelo_state(*s_app)->avatar_store.lock()->active.has_value());
    clear_active_avatar(*mirelo_state(*s_app)->avatar_store.lock());
}

TEST_F(InfraEngineTest, ContextAndAddresses)
{
    const json context = *call("account_context", json::object());
    EXPECT_EQ(context["host"], "corp.example");
    EXPECT_EQ(context["configured"], true);
    EXPECT_EQ(context["mail"], "https://mail.corp.example");
    EXPECT_EQ(context["diag"], nullptr);
    // The context is complete without a sign-in; the profile just says so.
    EXPECT_EQ(context["profile"]["signedIn"], false);
    const std::string steps = context["steps"];
    // Only the labels and their order are checked, since the timings differ from run to run.
    EXPECT_EQ(steps.rfind("profile ", 0), 0u) << steps;
    EXPECT_NE(steps.find(" ms, look "), std::string::npos) << steps;
    EXPECT_NE(steps.find(", diag "), std::string::npos) << steps;

    EXPECT_EQ(call("account_open_url", { { "url", "mailto:a@corp.example" } }).error(),
        "not an infrastructure address");
    // The host ends in corp.example as text but is not a subdomain of it, so a bare comparison of
    // endings would wrongly accept it.
    EXPECT_EQ(call("account_open_url", { { "url", "https://evilcorp.example/" } }).error(),
        "not an infrastructure address");
    EXPECT_FALSE(call("account_open_url", { { "url", "no scheme" } }).ok());
    // An address of the infrastructure goes to the tab that shows its host.
    close_tabs();
    // The query tells this request apart from other loads of the same page.
    const std::string page = s_fake->base().toStdString() + "/__pwa/?from=account";
    ASSERT_TRUE(call("account_open_url", { { "url", page } }).ok());
    EXPECT_TRUE(wait_until([] {
        for (const auto &r : s_fake->requests("/__pwa/"))
            if (r.query == "from=account")
                return true;
        return false;
    }));
}

TEST_F(InfraEngineTest, SavedTextsGoWhereTheUserChose)
{
    const QString target = s_folder->file("key.asc");
    // The chooser below captures this by reference, so changing it between calls changes what the
    // user seems to pick: a file, nothing, then a web address.
    std::optional<QUrl> answer = QUrl::fromLocalFile(target);
    set_save_file_chooser([&answer](host::AppHost &, QString,
                              QString) -> QCoro::Task<std::optional<QUrl>> { co_return answer; });
    // 23 characters are replaced by 17, so a write that did not truncate the file would leave a
    // tail behind.
    s_folder->write("key.asc", "old and longer contents");
    auto r
        = call("account_save_text", { { "name", "key.asc" }, { "text", "-----BEGIN-----\r\n" } });
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(*r, target.toStdString());
    // The line ending arrives byte for byte, with no conversion.
    EXPECT_EQ(s_folder->read("key.asc"), "-----BEGIN-----\r\n");
    answer.reset();
    // A cancelled dialog is no error: the call succeeds with an empty path.
    EXPECT_EQ(*call("account_save_text", { { "name", "k" }, { "text", "x" } }), "");
    answer = QUrl(QStringLiteral("https://corp.example/k.asc"));
    EXPECT_EQ(call("account_save_text", { { "name", "k" }, { "text", "x" } }).error(),
        "https://corp.example/k.asc is not a file");
}

} // namespace
} // namespace velok::infra
