// The infrastructure session in the real engine, against a loopback fake of the sign-on server
// and a service in the self-test address form.
#include "infra/infra_fixture.h"

namespace velok::infra {
namespace {

// Follows the user from signed out to signed in. The profile is read in two independent ways, by
// asking current_profile and by waiting for the announcement that a page load triggers, and both
// must agree.
TEST_F(InfraEngineTest, ProfileComesFromTheSignInCookies)
{
    // The import opened the start page and announced a signed-out user.
    ASSERT_TRUE(wait_until([] { return s_fake->count("/__pwa/") > 0; }));
    EXPECT_EQ(events("infra:update").back().payload["host"], "corp.example");
    EXPECT_EQ(events("infra:profile").back().payload["signedIn"], false);

    sign_in();
    const auto profile = run<std::optional<Profile>>([] { return current_profile(*s_app); });
    ASSERT_TRUE(profile);
    EXPECT_TRUE(profile->signed_in);
    EXPECT_EQ(profile->name, "Test User");
    EXPECT_EQ(profile->email, "test@corp.example");
    EXPECT_EQ(profile->user_id, "u-1");
    // The page load on the infrastructure announced the signed-in user by itself.
    ASSERT_TRUE(wait_until([] {
        const auto e = events("infra:profile");
        return !e.empty() && e.back().payload["signedIn"] == true;
    }));
    EXPECT_EQ(events("infra:profile").back().payload["name"], "Test User");
    EXPECT_TRUE(s_state->signed_in.load());

    // These values are the starting point for the other tests: after sign_in the session holds
    // k_token1 and R1, and the configured hash travels with them.
    const InfraSession s = session();
    EXPECT_EQ(s.access_token, k_token1);
    EXPECT_EQ(s.refresh_token, "R1");
    EXPECT_EQ(s.hash, "hash-1");

    // A picture of the user's own choice becomes the profile's avatar and heads the card.
    const QByteArray png = QByteArray("\x89PNG\r\n\x1a\n", 8) + "pic";
    {
        // The inner block gives the lock back before profile_menu runs, since the menu is built
        // from the same store.
        auto store = mirelo_state(*s_app)->avatar_store.lock();
        ASSERT_TRUE(save_avatar(*store, png).ok());
    }
    const json menu = run<json>([] { return profile_menu(*s_app); });
    EXPECT_EQ(menu["configured"], true);
    EXPECT_EQ(menu["host"], "corp.example");
    EXPECT_EQ(menu["customAvatar"], true);
    ASSERT_EQ(menu["avatars"].size(), 1u);
    EXPECT_EQ(menu["avatars"][0]["index"], 0);
    EXPECT_EQ(menu["avatars"][0]["active"], true);
    // The signature plus "pic" is no complete image, but it is enough for the PNG data URL, and
    // the bytes are passed on undecoded.
    EXPECT_EQ(menu["profile"]["avatar"], "data:image/png;base64," + png.toBase64().toStdString());
    EXPECT_EQ(menu["profile"]["name"], "Test User");
    {
        // Clears the choice again so that the picture does not remain the active avatar in the
        // application's state after this test.
        auto store = mirelo_state(*s_app)->avatar_store.lock();
        clear_active_avatar(*store);
    }
}

// The first request is answered with 401, the refresh exchanges k_token1 and R1 for k_token2 and
// R2, and the request is sent again. The caller sees only the final 200. The second half repeats
// the call with a refresh that fails.
TEST_F(InfraEngineTest, A401RefreshesOnceAndRetriesWithTheNewToken)
{
    sign_in();
    // Builds a fresh InfraCall on each run, so the same lambda serves both the successful and the
    // failing refresh.
    auto call = [] {
        InfraCall c;
        c.kind = RequestKind::AccountApi;
        c.url = service_address(QStringLiteral("ssopwa"), QStringLiteral("/user/"));
        return send_infra_request(*s_app, c);
    };
    const auto reply = run<core::Result<HttpReply>>(call);
    ASSERT_TRUE(reply.ok()) << reply.error();
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(reply->body, R"({"id":1})");
    // The counts are asserted before any element is read, because the lines below index into these
    // lists.
    ASSERT_EQ(s_fake->count("/__ssopwa/refresh-token/"), 1);
    const auto users = s_fake->requests("/__ssopwa/user/");
    ASSERT_EQ(users.size(), 2);
    // The first attempt still carries the old token and the retry the new one, which proves that
    // the session was read again between them.
    EXPECT_EQ(users[0].header("cookie"), "access_token=" + QByteArray::fromStdString(k_token1));
    EXPECT_EQ(users[1].header("authorization"), "Bearer " + QByteArray::fromStdString(k_token2));
    EXPECT_EQ(users[1].header("mirelo-hash"), "hash-1");
    EXPECT_EQ(users[1].header("accept"), "application/json");

    // The refresh identifies itself by the old cookies and the form body; it must not carry a
    // bearer header.
    const auto refresh = s_fake->requests("/__ssopwa/refresh-token/").first();
    EXPECT_EQ(refresh.method, "POST");
    EXPECT_EQ(refresh.header("cookie"),
        "access_token=" + QByteArray::fromStdString(k_token1) + "; refresh_token=R1");
    EXPECT_FALSE(refresh.has_header("authorization"));
    EXPECT_EQ(refresh.header("mirelo-hash"), "hash-1");
    EXPECT_EQ(refresh.body,
        "grant_type=refresh_token&refresh_token=R1&client_id=velok&client_secret=s3cret");
    EXPECT_EQ(session().access_token, k_token2);
    EXPECT_EQ(session().refresh_token, "R2");

    // A refresh that fails for a while (the service is down) hands on the first 401 and keeps
    // the session.
    s_fake->clear();
    s_events.lock()->clear();
    // Answers 401 whatever token arrives, so a retry would show up as a second request.
    s_fake->on("/__ssopwa/user/", [](const HttpFake::Request &) {
        return HttpFake::Reply { 401, {}, "no" };
    });
    s_fake->on("/__ssopwa/refresh-token/", [](const HttpFake::Request &) {
        return HttpFake::Reply { 503, {}, "later" };
    });
    const auto unavailable = run<core::Result<HttpReply>>(call);
    // The 401 arrives as an ordinary reply and not as an error, so a caller has to look at the
    // status too. A single user request shows that nothing was retried with the unchanged token.
    ASSERT_TRUE(unavailable.ok()) << unavailable.error();
    EXPECT_EQ(unavailable->status, 401);
    EXPECT_EQ(s_fake->count("/__ssopwa/refresh-token/"), 1);
    EXPECT_EQ(s_fake->count("/__ssopwa/user/"), 1);
    EXPECT_EQ(session().refresh_token, "R2");
    EXPECT_TRUE(events("ui:toast").empty());
}

// The sign-on web service refuses the refresh token: the session is over. The program drops
// the tokens, says so in the profile and the count, asks once to sign in again, and every
// request that met the refusal fails with that one message.
TEST_F(InfraEngineTest, ARefusedRefreshEndsTheSessionOnce)
{
    sign_in();
    // Waits for the signed-in announcement before the events are cleared; if it came later, it
    // could be mistaken for one caused by the refusal.
    ASSERT_TRUE(wait_until([] {
        const auto e = events("infra:profile");
        return !e.empty() && e.back().payload["signedIn"] == true;
    }));
    s_events.lock()->clear();
    s_fake->on("/__ssopwa/user/", [](const HttpFake::Request &) {
        return HttpFake::Reply { 401, {}, "token expired" };
    });
    // The refusal also tries to set a refresh_token cookie, which must be ignored, or the ended
    // session would be left with a token.
    s_fake->on("/__ssopwa/refresh-token/", [](const HttpFake::Request &) {
        // Several requests meet the refusal while the first is still being answered.
        HttpFake::Reply r { 400, { { "Set-Cookie", "refresh_token=kept; Path=/" } },
            R"({"error":"invalid_grant"})" };
        r.delay_ms = 300;
        return r;
    });
    // Held by shared pointer and behind a lock, because three coroutines append to it while the
    // test polls its size.
    auto results = std::make_shared<core::Locked<std::vector<core::Result<HttpReply>>>>();
    for (int i = 0; i < 3; ++i)
        host::Runtime::instance().spawn([results]() -> QCoro::Task<void> {
            // The call is a local of the coroutine, so it stays alive until the awaited request
            // has finished.
            InfraCall c;
            c.kind = RequestKind::AccountApi;
            c.url = service_address(QStringLiteral("ssopwa"), QStringLiteral("/user/"));
            auto sent = send_infra_request(*s_app, c);
            core::Result<HttpReply> r = co_await sent;
            results->lock()->push_back(std::move(r));
        });
    ASSERT_TRUE(wait_until([&] { return results->lock()->size() == 3; }, 20000));
    for (const auto &r : *results->lock()) {
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), k_session_ended);
    }
    // The refusal's own cookie is not written; the session's are all gone, the look stays.
    EXPECT_FALSE(has_cookie("access_token"));
    EXPECT_FALSE(has_cookie("refresh_token"));
    EXPECT_TRUE(has_cookie("language"));
    EXPECT_EQ(events("infra:profile").back().payload["signedIn"], false);
    EXPECT_FALSE(s_state->signed_in.load());
    // Three requests met the refusal, but the user is told once; the other two must notice that
    // the session has already been ended.
    ASSERT_EQ(events("ui:toast").size(), 1u);
    EXPECT_EQ(events("ui:toast")[0].payload, k_session_ended);
    // No server is asked to sign out: the sign-on service has ended the session itself.
    EXPECT_EQ(s_fake->count("/__ssopwa/logout/"), 0);
    EXPECT_EQ(s_fake->count("/__keycloak/realms/test/protocol/openid-connect/logout"), 0);
    // The forced end writes to the same log as an ordinary sign-out, with the server's status as
    // the reason and the cookies left over as the last line.
    const QString log = QString::fromUtf8(s_folder->read("logs/sign-out.log"));
    EXPECT_TRUE(log.contains(QStringLiteral("token refresh refused: 400 Bad Request")))
        << log.toStdString();
    EXPECT_TRUE(log.trimmed().endsWith(QStringLiteral("after: none"))) << log.toStdString();

    // What comes after is an ordinary signed-out request.
    const auto later = run<core::Result<HttpReply>>([] {
        InfraCall c;
        c.url = service_address(QStringLiteral("ssopwa"), QStringLiteral("/user/"));
        return send_infra_request(*s_app, c);
    });
    // Now there is no session to refresh, so the error is the plain "not signed in" one, and the
    // number of toasts stays at one.
    ASSERT_FALSE(later.ok());
    EXPECT_EQ(later.error(), k_not_signed_in);
    EXPECT_EQ(events("ui:toast").size(), 1u);
}

// A refusal that comes for tokens the store no longer holds (another refresh or a new sign-in
// replaced them) ends nothing: the caller reads the new ones.
TEST_F(InfraEngineTest, ARefusalOfReplacedTokensKeepsTheNewOnes)
{
    // The store holds R1, while the refresh is made with an older copy that has R0. The server's
    // 401 therefore concerns R0 only and must not touch R1.
    sign_in();
    s_events.lock()->clear();
    s_fake->on("/__ssopwa/refresh-token/", [](const HttpFake::Request &) {
        return HttpFake::Reply { 401, {}, "reused" };
    });
    InfraSession stale = session();
    stale.refresh_token = "R0";
    const RefreshOutcome outcome
        = run<RefreshOutcome>([stale] { return refresh_tokens(*s_app, stale); });
    // Renewed is true although the server refused: it tells the caller that usable tokens are in
    // the store and that reading the session again is worthwhile.
    EXPECT_TRUE(outcome.renewed);
    EXPECT_FALSE(outcome.session_ended);
    EXPECT_EQ(session().refresh_token, "R1");
    EXPECT_EQ(session().access_token, k_token1);
    EXPECT_TRUE(events("ui:toast").empty());
}

TEST_F(InfraEngineTest, ARefreshAnswerSetsOnlyTheTokensOfItsHost)
{
    sign_in();
    // Only the first cookie qualifies. The second is no token, and the third names a token but
    // belongs to another domain, so the new access token ends up beside the old R1.
    s_fake->on("/__ssopwa/refresh-token/", [](const HttpFake::Request &) {
        return HttpFake::Reply { 200,
            { { "Set-Cookie", "access_token=" + QByteArray::fromStdString(k_token2) + "; Path=/" },
                { "Set-Cookie", "tracker=1; Path=/" },
                { "Set-Cookie", "refresh_token=planted; Domain=other.example; Path=/" } },
            "{}" };
    });
    const InfraSession before = session();
    EXPECT_TRUE(run<RefreshOutcome>([before] { return refresh_tokens(*s_app, before); }).renewed);
    EXPECT_EQ(session().access_token, k_token2);
    EXPECT_EQ(session().refresh_token, "R1");
    // Looks through the cookies themselves as well, since the session shows only the tokens and
    // would not reveal a stray cookie.
    for (const QNetworkCookie &c : ui_cookies(*s_app)) {
        EXPECT_NE(c.name(), "tracker");
        EXPECT_NE(c.value(), "planted");
    }
    // Nothing is sent without a refresh token.
    s_fake->clear();
    // With an empty refresh token the function returns at once; the zero count below shows that no
    // request left the program.
    InfraSession none = before;
    none.refresh_token.clear();
    EXPECT_FALSE(run<RefreshOutcome>([none] { return refresh_tokens(*s_app, none); }).renewed);
    EXPECT_EQ(s_fake->count("/__ssopwa/refresh-token/"), 0);
}

// Signing out informs two servers, each in its own way: the realm gets the refresh token and
// client data in a form, the sign-on service gets the bearer token and an empty object. The local
// cookies go as well, except for the look.
TEST_F(InfraEngineTest, SignOutRevokesAndClearsTheTokensButNotTheLook)
{
    sign_in();
    run_void([] { return sign_out(*s_app); });

    EXPECT_FALSE(has_cookie("access_token"));
    EXPECT_FALSE(has_cookie("refresh_token"));
    EXPECT_TRUE(has_cookie("language"));
    const auto realm = s_fake->requests("/__keycloak/realms/test/protocol/openid-connect/logout");
    ASSERT_EQ(realm.size(), 1);
    EXPECT_EQ(realm[0].body, "client_id=velok&client_secret=s3cret&refresh_token=R1");
    EXPECT_EQ(realm[0].header("mirelo-hash"), "hash-1");
    EXPECT_FALSE(realm[0].has_header("authorization"));
    const auto sso = s_fake->requests("/__ssopwa/logout/");
    ASSERT_EQ(sso.size(), 1);
    EXPECT_EQ(sso[0].header("authorization"), "Bearer " + QByteArray::fromStdString(k_token1));
    EXPECT_EQ(sso[0].body, "{}");

    EXPECT_EQ(events("ui:toast").back().payload, "Вы вышли из инфраструктуры");
    EXPECT_EQ(events("infra:profile").back().payload["signedIn"], false);
    EXPECT_FALSE(s_state->signed_in.load());

    const QString log = QString::fromUtf8(s_folder->read("logs/sign-out.log"));
    const QStringList lines = log.split(u'\n', Qt::SkipEmptyParts);
    // At least five lines are required before the first, second and last are read. In between, the
    // number and wording of the lines are left open.
    ASSERT_GE(lines.size(), 5) << log.toStdString();
    EXPECT_TRUE(lines[0].startsWith(QStringLiteral("sign-out unix ")));
    EXPECT_TRUE(lines[1].startsWith(QStringLiteral("before: "))) << lines[1].toStdString();
    EXPECT_TRUE(lines[1].contains(QStringLiteral("access_token@127.0.0.1/")));
    EXPECT_TRUE(lines[1].contains(QStringLiteral("refresh_token@127.0.0.1/ httponly")));
    EXPECT_EQ(lines.back(), QStringLiteral("after: none"));
    // The log names cookies with their domain, path and flags, but it must not contain a token
    // value or the client secret.
    EXPECT_FALSE(log.contains(QString::fromStdString(k_token1)));
    EXPECT_FALSE(log.contains(QStringLiteral("R1")));
    EXPECT_FALSE(log.contains(QStringLiteral("s3cret")));

    // A second sign-out without tokens contacts nobody.
    s_fake->clear();
    // Without tokens there is nothing to revoke, yet the user still gets the same message.
    run_void([] { return sign_out(*s_app); });
    EXPECT_EQ(s_fake->count("/__ssopwa/logout/"), 0);
    EXPECT_EQ(s_fake->count("/__keycloak/realms/test/protocol/openid-connect/logout"), 0);
    EXPECT_EQ(events("ui:toast").back().payload, "Вы вышли из инфраструктуры");
}

// A refresh and a sign-out overlap here. If the late answer were written to the cookies, the user
// would be signed in again right after signing out.
TEST_F(InfraEngineTest, ARefreshUnderWayCannotBringTheTokensBack)
{
    sign_in();
    s_fake->on("/__ssopwa/refresh-token/", [](const HttpFake::Request &) {
        HttpFake::Reply r { 200,
            { { "Set-Cookie", "access_token=" + QByteArray::fromStdString(k_token2) + "; Path=/" },
                { "Set-Cookie", "refresh_token=R2; Path=/" } },
            "{}" };
        // The delay keeps the answer back long enough for the sign-out to start while the refresh
        // is still waiting.
        r.delay_ms = 1500;
        return r;
    });
    const InfraSession before = session();
    auto refreshed = std::make_shared<core::Locked<std::optional<bool>>>();
    host::Runtime::instance().spawn([before, refreshed]() -> QCoro::Task<void> {
        auto task = refresh_tokens(*s_app, before);
        refreshed->set((co_await task).renewed);
    });
    // The sign-out starts only once the request has reached the server; before that point the
    // refresh might not begin at all, and the overlap would not be tested.
    ASSERT_TRUE(wait_until([] { return s_fake->count("/__ssopwa/refresh-token/") == 1; }));
    run_void([] { return sign_out(*s_app); });
    ASSERT_TRUE(wait_until([&] { return refreshed->lock()->has_value(); }));
    EXPECT_TRUE(refreshed->get().value()); // the server said yes, the tokens were dropped
    // Settles the cookie stores before looking, so that a token written late would be found and
    // not missed.
    run_blocking([] { settle_cookie_stores(*s_app); });
    EXPECT_FALSE(has_cookie("access_token"));
    EXPECT_FALSE(has_cookie("refresh_token"));

    // While a sign-out runs, no refresh starts at all.
    signing_out().store(true);
    s_fake->clear();
    // The session copy still has a refresh token, so only the flag can be the reason for the
    // refusal.
    EXPECT_FALSE(run<RefreshOutcome>([before] { return refresh_tokens(*s_app, before); }).renewed);
    // The flag is not local to this test; left set, it would keep later refreshes from starting.
    signing_out().store(false);
    EXPECT_EQ(s_fake->count("/__ssopwa/refresh-token/"), 0);
}

// One page loads two pictures, one from the infrastructure and one from a second server, so the
// same tab produces a request that must carry the hash and one that must not.
TEST_F(InfraEngineTest, TabRequestsToTheInfrastructureCarryTheHash)
{
    test::StaticHttpServer other;
    other.set_page("/page", "<!doctype html><title>Other</title>");
    s_fake->on("/__pwa/page", [&other](const HttpFake::Request &) {
        return HttpFake::Reply { 200, { { "Content-Type", "text/html" } },
            "<!doctype html><title>Page</title><img src=\"/__pwa/pic.png\"><img src=\""
                + other.url("/pic.png") + "\">" };
    });
    s_fake->on("/__pwa/pic.png", [](const HttpFake::Request &) {
        return HttpFake::Reply { 200, {}, "x" };
    });
    open_tab("/__pwa/page");
    // Both pictures must have arrived first; with an empty request list the loop below would pass
    // without checking anything.
    ASSERT_TRUE(wait_until(
        [&] { return s_fake->count("/__pwa/pic.png") == 1 && other.count("/pic.png") == 1; }));
    EXPECT_EQ(s_fake->requests("/__pwa/page").first().header("mirelo-hash"), "hash-1");
    EXPECT_EQ(s_fake->requests("/__pwa/pic.png").first().header("mirelo-hash"), "hash-1");
    for (const auto &r : other.requests())
        EXPECT_FALSE(r.headers.contains("mirelo-hash")) << r.path.toStdString();

    // The program's own requests outside the tab views are not marked by the tabs' handler.
    const auto reply = run<HttpReply>([&other]() -> QCoro::Task<HttpReply> {
        // Sends to the second server without a tab. A hash in this request would mean that the
        // marking reaches beyond the tab views.
        HttpClient client = http_client(*s_app);
        auto sent
            = client.send(QNetworkRequest(QUrl(QString::fromUtf8(other.url("/page")))), "GET");
        co_return co_await sent;
    });
    EXPECT_EQ(reply.status, 200);
    EXPECT_FALSE(other.requests().back().headers.contains("mirelo-hash"));
}

// A redirect is the hard case, because the request starts on a host that gets the hash and
// continues on one that must not. It is tested for a page and for a tab icon.
TEST_F(InfraEngineTest, ARedirectToAnotherHostLeavesTheHashBehind)
{
    const QByteArray png("\x89PNG\r\n\x1a\n0000", 12);
    test::StaticHttpServer other;
    other.set_page("/landing", "<!doctype html><title>Landed</title>");
    other.set("/icon.png", { 200, "image/png", png });
    // Returns a handler that keeps its own copy of the target, so it does not depend on the
    // temporary passed in.
    const auto moved = [](const QByteArray &to) {
        return [to](const HttpFake::Request &) {
            return HttpFake::Reply { 302, { { "Location", to } }, {} };
        };
    };
    // A page of the infrastructure that sends the tab elsewhere, and one whose icon lives
    // elsewhere.
    s_fake->on("/__pwa/jump", moved(other.url("/landing")));
    s_fake->on("/__pwa/icon-page", [](const HttpFake::Request &) {
        return HttpFake::Reply { 200, { { "Content-Type", "text/html" } },
            "<!doctype html><title>Icon</title><link rel=\"icon\" href=\"/__pwa/icon\">" };
    });
    s_fake->on("/__pwa/icon", moved(other.url("/icon.png")));

    const tabs::TabId jumped = open_tab("/__pwa/jump");
    const tabs::TabId iconic = open_tab("/__pwa/icon-page");
    // Copies address and icon out while holding the table lock; a tab that does not exist gives
    // two empty strings, so polling simply goes on.
    const auto shown = [](tabs::TabId id) {
        auto t = tabs::tabs_state(*s_app).table.lock();
        auto it = t->tabs.find(id);
        return it == t->tabs.end() ? std::pair<QString, QString>()
                                   : std::pair(it->second.url, it->second.favicon);
    };
    ASSERT_TRUE(wait_until([&] {
        return shown(jumped).first == QString::fromUtf8(other.url("/landing"))
            && !shown(iconic).second.isEmpty();
    })) << shown(jumped).first.toStdString();
    // The tab keeps the icon as a data URL with the exact bytes of the second server, so the
    // redirect was followed to its end.
    EXPECT_EQ(shown(iconic).second, "data:image/png;base64," + QString::fromLatin1(png.toBase64()));
    // An icon download of the engine's own would come after the load as well: time for it.
    wait_until([&] { return other.count("/icon.png") > 1; }, 2000);
    // Each hop on the infrastructure carried the hash, none elsewhere did.
    EXPECT_EQ(s_fake->requests("/__pwa/jump").first().header("mirelo-hash"), "hash-1");
    // Asserts that there are requests first, since the loop alone would also succeed on an empty
    // list.
    ASSERT_FALSE(s_fake->requests("/__pwa/icon").isEmpty());
    for (const auto &r : s_fake->requests("/__pwa/icon"))
        EXPECT_EQ(r.header("mirelo-hash"), "hash-1");
    EXPECT_EQ(other.count("/landing"), 1);
    // The icon may be fetched more than once, so only a minimum is required; the landing page must
    // be asked for exactly once.
    EXPECT_GE(other.count("/icon.png"), 1);
    for (const auto &r : other.requests())
        EXPECT_FALSE(r.headers.contains("mirelo-hash")) << r.path.toStdString();
}

// A frame of an infrastructure page that the server sends elsewhere: refused and asked afresh,
// so the other host gets the frame's page without the hash.
TEST_F(InfraEngineTest, AFrameRedirectedToAnotherHostLeavesTheHashBehind)
{
    // The page itself stays on the infrastructure and only its frame is redirected, so the outer
    // address gives no hint that another host is involved.
    test::StaticHttpServer other;
    other.set_page("/framed", "<!doctype html><title>Framed</title><p>framed</p>");
    s_fake->on("/__pwa/frame-jump", [&other](const HttpFake::Request &) {
        return HttpFake::Reply { 302, { { "Location", other.url("/framed") } }, {} };
    });
    s_fake->on("/__pwa/with-frame", [](const HttpFake::Request &) {
        return HttpFake::Reply {
            200, { { "Content-Type", "text/html" } },
            "<!doctype html><title>With a frame</title><iframe src=\"/__pwa/frame-jump\"></iframe>"
        };
    });
    open_tab("/__pwa/with-frame");
    // Waiting for the framed page also proves that refusing the first attempt does not leave the
    // frame unloaded.
    ASSERT_TRUE(wait_until([&] { return other.count("/framed") > 0; }));
    EXPECT_EQ(s_fake->requests("/__pwa/frame-jump").first().header("mirelo-hash"), "hash-1");
    for (const auto &r : other.requests())
        EXPECT_FALSE(r.headers.contains("mirelo-hash")) << r.path.toStdString();
}

// Forgetting has to undo every effect of the import: the stored file, the configuration in memory,
// the session cookies and the marking of tab requests.
TEST_F(InfraEngineTest, ForgettingRemovesTheConfiguration)
{
    sign_in();
    ASSERT_TRUE(s_folder->exists("secure/infra.json"));
    // Drops earlier announcements so that the last events read below can only stem from the
    // command.
    s_events.lock()->clear();
    const auto r = test::run_task_command(*s_app, *s_state, "infra_forget", json::object());
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_TRUE(r->is_null());
    EXPECT_FALSE(s_folder->exists("secure/infra.json"));
    EXPECT_FALSE(current_config(*s_app));
    EXPECT_FALSE(has_cookie("access_token"));
    EXPECT_EQ(events("infra:update").back().payload["configured"], false);
    // The payload is null here, whereas a sign-out announces an object with signedIn set to false;
    // a listener has to handle both.
    EXPECT_TRUE(events("infra:profile").back().payload.is_null());
    // Without a configuration the tabs' requests are no longer marked.
    s_fake->on("/__pwa/after", [](const HttpFake::Request &) {
        return HttpFake::Reply { 200, { { "Content-Type", "text/html" } },
            "<!doctype html><p>after" };
    });
    open_tab("/__pwa/after");
    ASSERT_TRUE(wait_until([] { return s_fake->count("/__pwa/after") == 1; }));
    EXPECT_FALSE(s_fake->requests("/__pwa/after").first().has_header("mirelo-hash"));
    // The menu can still be asked for without a configuration and answers with an empty host and a
    // signed-out profile, not with an error.
    const json menu = run<json>([] { return profile_menu(*s_app); });
    EXPECT_EQ(menu["configured"], false);
    EXPECT_EQ(menu["host"], "");
    EXPECT_EQ(menu["profile"]["signedIn"], false);
}

// Runs one command through its outcomes in turn: cancelled, unreadable JSON, an address that is no
// file, and success. The order matters, since the failures must leave the first configuration in
// place and the success replaces it.
TEST_F(InfraEngineTest, ImportCommandOutcomes)
{
    const QString broken = s_folder->write("broken.json", "{ not json");
    // The start page points at the local fake, because an import opens it and the test must not
    // reach for a real host.
    const QString other = s_folder->write("other.json",
        R"({"host":"other.example","hash":"h2","client_id":"c","client_secret":"s","start_url":")"
            + s_fake->base() + R"(/__pwa/"})");
    std::optional<QUrl> choice;
    // The chooser refers to the local variable, so setting choice before each import decides what
    // the user seems to have picked.
    set_config_file_chooser(
        [&choice](host::AppHost &) -> QCoro::Task<std::optional<QUrl>> { co_return choice; });
    auto import
        = [] { return test::run_task_command(*s_app, *s_state, "infra_import", json::object()); };

    choice.reset();
    // Cancelling is a successful command whose result says so; it carries no error text.
    EXPECT_EQ(*import(), json({ { "ok", false }, { "canceled", true } }));
    EXPECT_FALSE(s_state->view_cover.hidden());

    choice = QUrl::fromLocalFile(broken);
    s_events.lock()->clear();
    const auto bad = import();
    EXPECT_EQ((*bad)["ok"], false);
    // In "{ not json" the "n" in column 3 could begin null, so the parser gives up only at the "o"
    // in column 4.
    EXPECT_EQ((*bad)["error"], "Не удалось прочитать конфиг: ошибка JSON в строке 1, столбце 4");
    // The failed import announces nothing and leaves the earlier host configured.
    EXPECT_TRUE(events("infra:update").empty());
    EXPECT_EQ(configured_host(*s_app), "corp.example");

    choice = QUrl(QStringLiteral("https://example.org/c.json"));
    EXPECT_EQ((*import())["error"],
        "Не удалось прочитать конфиг: https://example.org/c.json is not a file");

    choice = QUrl::fromLocalFile(other);
    EXPECT_EQ(*import(), json({ { "ok", true }, { "host", "other.example" } }));
    EXPECT_EQ(events("infra:update").back().payload["host"], "other.example");
    // Removes the chooser before choice goes out of scope, as it would otherwise refer to a
    // variable that no longer exists.
    set_config_file_chooser({});

    // Service ids are lower-case, so "Mail" is unknown; the command then succeeds with null and
    // does not report an error.
    const auto none
        = test::run_task_command(*s_app, *s_state, "infra_open", json { { "id", "Mail" } });
    ASSERT_TRUE(none.ok());
    EXPECT_TRUE(none->is_null());
}

// The agent's question whether a tab's address is one of the infrastructure's pages: the
// configured domain and its subdomains, and in the self-test mode the test base's origin.
TEST_F(InfraEngineTest, PagesOfTheInfrastructureAreKnownByTheirAddress)
{
    const std::string base = s_fake->base().toStdString();
    // Replaces what follows the last colon of the test base, giving the same host with another
    // port. It must be refused, because the origin includes the port.
    const std::string other_port = base.substr(0, base.rfind(':')) + ":9";
    // Both schemes count for the configured domain. The domain must be the end of the host name
    // after a dot, so neither a longer first label nor a further suffix passes. Text that is no
    // address gives false, not an error.
    const std::pair<std::string, bool> cases[] = {
        { "https://corp.example/", true },
        { "https://mail.corp.example/inbox?x=1", true },
        { "http://mail.corp.example/", true },
        { base + "/__mail/", true },
        { other_port + "/__mail/", false },
        { "https://evilcorp.example/", false },
        { "https://corp.example.evil.test/", false },
        { "about:blank", false },
        { "not an address", false },
    };
    for (const auto &[url, expected] : cases) {
        const auto r
            = test::run_task_command(*s_app, *s_state, "infra_page", json { { "url", url } });
        ASSERT_TRUE(r.ok()) << url << ": " << r.error();
        EXPECT_EQ(*r, json(expected)) << url;
    }
    ASSERT_TRUE(test::run_task_command(*s_app, *s_state, "infra_forget", json::object()).ok());
    // Asks again with an address that matched before; without a configuration the answer must turn
    // to false.
    const auto forgotten = test::run_task_command(
        *s_app, *s_state, "infra_page", json { { "url", "https://mail.corp.example/" } });
    EXPECT_EQ(*forgotten, json(false));
}

TEST_F(InfraEngineTest, TheClientAnnouncesTheUserAgentOnceKnown)
{
    test::StaticHttpServer server;
    server.set("/ua", { 200, "text/plain", "ok" });
    // Creates a new client for each request, after the agent has been set, so each request goes
    // out with the value of that moment.
    auto get = [&server] {
        return run<HttpReply>([&server]() -> QCoro::Task<HttpReply> {
            HttpClient client = http_client(*s_app);
            auto sent
                = client.send(QNetworkRequest(QUrl(QString::fromUtf8(server.url("/ua")))), "GET");
            co_return co_await sent;
        });
    };
    s_state->user_agent.set(QString());
    EXPECT_EQ(get().status, 200);
    // Remembers what is sent while no agent is known, to show that the later value comes from the
    // setting and not from a default.
    const QByteArray before = server.requests().back().headers.value("user-agent");
    s_state->user_agent.set(QStringLiteral("Engine/1 Mirelo/9.9"));
    EXPECT_EQ(get().status, 200);
    EXPECT_EQ(server.requests().back().headers.value("user-agent"), "Engine/1 Mirelo/9.9");
    EXPECT_NE(before, "Engine/1 Mirelo/9.9");
    EXPECT_EQ(server.requests().back().headers.value("accept"), "*/*");
    // An agent that is no header value is left out; the request still goes.
    s_state->user_agent.set(QStringLiteral("bad\r\nInjected: 1"));
    EXPECT_EQ(get().status, 200);
    EXPECT_FALSE(server.requests().back().headers.contains("injected"));
}

// Two rules in one exchange: the first server must see the four headers in the order they were
// set, and the server behind the redirect must see none of the credentials.
TEST_F(InfraEngineTest, CredentialsKeepTheirPlaceAndStayWithTheFirstOrigin)
{
    test::StaticHttpServer other;
    other.set("/there", { 200, "text/plain", "ok" });
    s_fake->on("/__pwa/away", [&other](const HttpFake::Request &) {
        return HttpFake::Reply { 302, { { "Location", other.url("/there") } }, {} };
    });
    const auto reply = run<HttpReply>([]() -> QCoro::Task<HttpReply> {
        HttpClient client = http_client(*s_app);
        QNetworkRequest request(QUrl(QString::fromLatin1(s_fake->base() + "/__pwa/away")));
        request.setRawHeader("Content-Type", "application/json");
        request.setRawHeader("Cookie", "access_token=t");
        request.setRawHeader("Authorization", "Bearer t");
        request.setRawHeader("Mirelo-Hash", "h");
        auto sent = client.send(request, "GET");
        co_return co_await sent;
    });
    // The client follows the redirect itself, so this status comes from the second server.
    EXPECT_EQ(reply.status, 200);
    const auto asked = s_fake->requests("/__pwa/away");
    ASSERT_EQ(asked.size(), 1);
    // Picks out the four headers under test, since the client adds others of its own. Names are
    // compared in lower case, the form in which the fake records them.
    QList<QByteArray> names;
    for (const auto &header : asked[0].headers)
        if (header.first == "content-type" || header.first == "cookie"
            || header.first == "authorization" || header.first == "mirelo-hash")
            names.append(header.first);
    EXPECT_EQ(
        names, (QList<QByteArray> { "content-type", "cookie", "authorization", "mirelo-hash" }));
    const auto moved = other.requests().back().headers;
    EXPECT_FALSE(moved.contains("cookie"));
    EXPECT_FALSE(moved.contains("authorization"));
    // The hash is a credential too; what only describes the request goes on.
    EXPECT_FALSE(moved.contains("mirelo-hash"));
    // The content type is not secret and describes the request, so it survives the change of host.
    EXPECT_EQ(moved.value("content-type"), "application/json");
}

} // namespace
} // namespace velok::infra
