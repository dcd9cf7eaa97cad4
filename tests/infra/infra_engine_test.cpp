// The infrastructure session in the real engine, against a loopback fake of the sign-on server
// and a service in the self-test address form.
#include <QDir>
#include <QFile>
#include <QWebEngineCookieStore>
#include <QWebEngineProfile>

#include <cstdlib>
#include <gtest/gtest.h>

#include "core/locked.h"
#include "fakes/http_fake.h"
#include "fakes/static_http_server.h"
#include "host/app_host.h"
#include "host/runtime.h"
#include "host/scheme.h"
#include "infra/config_import.h"
#include "infra/cookie_store.h"
#include "infra/infra_commands.h"
#include "infra/infra_request.h"
#include "infra/infra_setup.h"
#include "infra/infra_state.h"
#include "infra/mirelo_state.h"
#include "infra/profile.h"
#include "infra/sign_out.h"
#include "infra/test_tokens.h"
#include "kernel/app_state.h"
#include "kernel/events.h"
#include "settings/fake_protection.h"
#include "settings/vault.h"
#include "support/task_command.h"
#include "support/temp_folder.h"
#include "tabs/tab_commands.h"
#include "tabs/tab_engine.h"
#include "tabs/tab_table.h"

namespace velok::infra {
namespace {

using test::HttpFake;
using test::wait_until;

const bool g_scheme = [] {
    host::register_app_scheme();
    return true;
}();

const std::string k_token1
    = test::unsigned_jwt(R"({"name":"Test User","email":"test@corp.example","sub":"u-1"})");
const std::string k_token2
    = test::unsigned_jwt(R"({"name":"Test User","email":"test@corp.example","sub":"u-1","v":2})");

struct Event
{
    std::string name;
    json payload;
};

class InfraEngineTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        s_folder = new test::TempFolder;
        s_fake = new HttpFake;
        qputenv("ZARN_E2E", "1");
        qputenv("ZARN_E2E_MIRELO_BASE", s_fake->base());
        s_protection = new test::FakeProtectionScope;
        QDir().mkpath(s_folder->file("secure"));
        settings::load_vault_key(s_folder->file("secure"), s_folder->file("logs/vault.log"), {});

        host::Runtime::instance().start();
        s_app = new host::AppHost(context::AssetTable({}, {}));
        s_app->set_webview_data_dir(s_folder->file("webview"));
        s_state = new kernel::AppState;
        s_state->tabs = std::make_shared<tabs::Tabs>();
        InfraParts parts = setup_infra(
            { s_folder->file("secure"), s_folder->file("avatars"), s_folder->file("logs") },
            std::nullopt);
        s_state->infra = parts.infra;
        s_state->mirelo = parts.mirelo;
        s_app->manage(s_state);
        auto *main = s_app->create_window({ QStringLiteral("main"), QStringLiteral("test"),
            QSize(1000, 700), QSize(400, 300), false });
        main->show();
        s_app->add_child_webview(main,
            { QStringLiteral("ui"), QUrl(QStringLiteral("about:blank")), {}, {},
                QRect(0, 0, 10, 10), false, false });
        kernel::set_event_sink([](const QString &label, std::string_view event, const json &p) {
            if (label == QLatin1String("ui"))
                s_events.lock()->push_back({ std::string(event), p });
        });
        tabs::register_tabs_commands();
        register_infra_commands();
        install_infra_hooks(*s_app);
    }
    static void TearDownTestSuite()
    {
        kernel::set_event_sink({});
        delete s_app;
        s_app = nullptr;
        host::Runtime::instance().stop();
        delete s_protection;
        delete s_fake;
        delete s_folder;
    }

    void SetUp() override
    {
        close_tabs();
        s_fake->clear();
        s_events.lock()->clear();
        install_sign_on();
        configure();
        clear_cookies();
    }

    // The sign-on fakes: a sign-in page that sets both tokens and a look cookie, a refresh that
    // hands out the second token, both logouts, and a service that wants the second token.
    static void install_sign_on()
    {
        s_fake->on("/__pwa/", [](const HttpFake::Request &) {
            return HttpFake::Reply { 200, { { "Content-Type", "text/html" } },
                "<!doctype html><title>Dashboard</title>" };
        });
        // The sign-in page sets the cookies once per sign-in, not again on a reload.
        s_fake->on("/__pwa/signin", [](const HttpFake::Request &) {
            if (!s_sign_in_pending.exchange(false))
                return HttpFake::Reply { 200, { { "Content-Type", "text/html" } },
                    "<!doctype html><title>Already signed in</title>" };
            return HttpFake::Reply { 200,
                { { "Content-Type", "text/html" },
                    { "Set-Cookie",
                        "access_token=" + QByteArray::fromStdString(k_token1) + "; Path=/" },
                    { "Set-Cookie", "refresh_token=R1; Path=/; HttpOnly" },
                    { "Set-Cookie", "language=ru; Path=/" } },
                "<!doctype html><title>Signed in</title>" };
        });
        s_fake->on("/__ssopwa/refresh-token/", [](const HttpFake::Request &) {
            return HttpFake::Reply { 200,
                { { "Set-Cookie",
                      "access_token=" + QByteArray::fromStdString(k_token2) + "; Path=/" },
                    { "Set-Cookie", "refresh_token=R2; Path=/; HttpOnly" } },
                "{}" };
        });
        s_fake->on("/__ssopwa/user/", [](const HttpFake::Request &r) {
            const bool fresh
                = r.header("authorization") == "Bearer " + QByteArray::fromStdString(k_token2);
            return fresh
                ? HttpFake::Reply { 200, { { "Content-Type", "application/json" } }, R"({"id":1})" }
                : HttpFake::Reply { 401, {}, "expired" };
        });
        s_fake->on("/__keycloak/realms/test/protocol/openid-connect/logout",
            [](const HttpFake::Request &) {
                return HttpFake::Reply { 204, {}, {} };
            });
        s_fake->on("/__ssopwa/logout/", [](const HttpFake::Request &) {
            return HttpFake::Reply { 200, {}, "{}" };
        });
    }

    static void configure()
    {
        const QByteArray config
            = R"({"host": "corp.example", "hash": "hash-1", "client_id": "velok",
            "client_secret": "s3cret", "start_url": ")"
            + s_fake->base() + R"(/__pwa/"})";
        const QString path = s_folder->write("chosen.json", config);
        const json r = run<json>([path] { return apply_infra_config(*s_app, path); });
        ASSERT_EQ(r["ok"], true) << r.dump();
    }

    static void close_tabs()
    {
        const auto ids = tabs::tabs_state(*s_app).table.lock()->order;
        // The last one leaves a new-tab page behind, which is no page of the infrastructure.
        for (tabs::TabId id : ids)
            (void)tabs::tab_ops(*s_app).close_tab(id);
    }

    static void clear_cookies()
    {
        QWebEngineProfile *profile = s_app->profile(false);
        profile->cookieStore()->deleteAllCookies();
        run_blocking([] { settle_cookie_stores(*s_app); });
        ASSERT_TRUE(wait_until([] { return ui_cookies(*s_app).isEmpty(); }));
    }

    // Runs a coroutine on the runtime thread and waits here, the main loop turning.
    template <class T> static T run(std::function<QCoro::Task<T>()> make, int timeout_ms = 30000)
    {
        auto box = std::make_shared<core::Locked<std::optional<T>>>();
        host::Runtime::instance().spawn([make, box]() -> QCoro::Task<void> {
            auto task = make();
            T value = co_await task;
            box->set(std::move(value));
        });
        EXPECT_TRUE(wait_until([&] { return box->lock()->has_value(); }, timeout_ms));
        auto value = box->get();
        if (value)
            return std::move(*value);
        if constexpr (std::is_default_constructible_v<T>)
            return T {};
        else
            return T(core::fail("no answer"));
    }
    static void run_void(std::function<QCoro::Task<void>()> make, int timeout_ms = 30000)
    {
        run<bool>(
            [make]() -> QCoro::Task<bool> {
                auto task = make();
                co_await task;
                co_return true;
            },
            timeout_ms);
    }
    static void run_blocking(std::function<void()> fn)
    {
        auto done = std::make_shared<std::atomic<bool>>(false);
        std::thread([fn, done] {
            fn();
            *done = true;
        }).detach();
        EXPECT_TRUE(wait_until([&] { return done->load(); }, 15000));
    }

    static tabs::TabId open_tab(const QByteArray &path)
    {
        auto r = tabs::tab_ops(*s_app).create_tab(
            QString::fromUtf8(s_fake->base() + path), true, std::nullopt);
        EXPECT_TRUE(r.ok());
        return r.ok() ? *r : 0;
    }

    static bool has_cookie(const QByteArray &name)
    {
        for (const QNetworkCookie &c : ui_cookies(*s_app))
            if (c.name() == name && !c.value().isEmpty())
                return true;
        return false;
    }
    static void sign_in()
    {
        s_sign_in_pending = true;
        open_tab("/__pwa/signin");
        ASSERT_TRUE(
            wait_until([] { return has_cookie("access_token") && has_cookie("refresh_token"); }));
    }
    static InfraSession session()
    {
        return run<std::optional<InfraSession>>([] {
            return infra_session(*s_app);
        }).value_or(InfraSession {});
    }
    static std::vector<Event> events(const std::string &name)
    {
        std::vector<Event> out;
        for (const Event &e : *s_events.lock())
            if (e.name == name)
                out.push_back(e);
        return out;
    }

    static inline test::TempFolder *s_folder = nullptr;
    static inline HttpFake *s_fake = nullptr;
    static inline test::FakeProtectionScope *s_protection = nullptr;
    static inline host::AppHost *s_app = nullptr;
    static inline kernel::AppState *s_state = nullptr;
    static inline core::Locked<std::vector<Event>> s_events;
    static inline std::atomic<bool> s_sign_in_pending { false };
};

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

    const InfraSession s = session();
    EXPECT_EQ(s.access_token, k_token1);
    EXPECT_EQ(s.refresh_token, "R1");
    EXPECT_EQ(s.hash, "hash-1");

    // A picture of the user's own choice becomes the profile's avatar and heads the card.
    const QByteArray png = QByteArray("\x89PNG\r\n\x1a\n", 8) + "pic";
    {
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
    EXPECT_EQ(menu["profile"]["avatar"], "data:image/png;base64," + png.toBase64().toStdString());
    EXPECT_EQ(menu["profile"]["name"], "Test User");
    {
        auto store = mirelo_state(*s_app)->avatar_store.lock();
        clear_active_avatar(*store);
    }
}

TEST_F(InfraEngineTest, A401RefreshesOnceAndRetriesWithTheNewToken)
{
    sign_in();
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
    ASSERT_EQ(s_fake->count("/__ssopwa/refresh-token/"), 1);
    const auto users = s_fake->requests("/__ssopwa/user/");
    ASSERT_EQ(users.size(), 2);
    EXPECT_EQ(users[0].header("cookie"), "access_token=" + QByteArray::fromStdString(k_token1));
    EXPECT_EQ(users[1].header("authorization"), "Bearer " + QByteArray::fromStdString(k_token2));
    EXPECT_EQ(users[1].header("mirelo-hash"), "hash-1");
    EXPECT_EQ(users[1].header("accept"), "application/json");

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

    // A refresh the server refuses hands on the first 401, and the service is asked once.
    s_fake->clear();
    s_fake->on("/__ssopwa/user/", [](const HttpFake::Request &) {
        return HttpFake::Reply { 401, {}, "no" };
    });
    s_fake->on("/__ssopwa/refresh-token/", [](const HttpFake::Request &) {
        return HttpFake::Reply { 401, { { "Set-Cookie", "access_token=; Path=/; Max-Age=0" } },
            "{}" };
    });
    const auto refused = run<core::Result<HttpReply>>(call);
    ASSERT_TRUE(refused.ok());
    EXPECT_EQ(refused->status, 401);
    EXPECT_EQ(s_fake->count("/__ssopwa/refresh-token/"), 1);
    EXPECT_EQ(s_fake->count("/__ssopwa/user/"), 1);
    // The cleared cookie of the refused refresh was still written.
    EXPECT_EQ(session().access_token, "");
    const auto signed_out = run<core::Result<HttpReply>>(call);
    ASSERT_FALSE(signed_out.ok());
    EXPECT_EQ(signed_out.error(), k_not_signed_in);
}

TEST_F(InfraEngineTest, ARefreshAnswerSetsOnlyTheTokensOfItsHost)
{
    sign_in();
    s_fake->on("/__ssopwa/refresh-token/", [](const HttpFake::Request &) {
        return HttpFake::Reply { 200,
            { { "Set-Cookie", "access_token=" + QByteArray::fromStdString(k_token2) + "; Path=/" },
                { "Set-Cookie", "tracker=1; Path=/" },
                { "Set-Cookie", "refresh_token=planted; Domain=other.example; Path=/" } },
            "{}" };
    });
    const InfraSession before = session();
    EXPECT_TRUE(run<bool>([before] { return refresh_tokens(*s_app, before); }));
    EXPECT_EQ(session().access_token, k_token2);
    EXPECT_EQ(session().refresh_token, "R1");
    for (const QNetworkCookie &c : ui_cookies(*s_app)) {
        EXPECT_NE(c.name(), "tracker");
        EXPECT_NE(c.value(), "planted");
    }
    // Nothing is sent without a refresh token.
    s_fake->clear();
    InfraSession none = before;
    none.refresh_token.clear();
    EXPECT_FALSE(run<bool>([none] { return refresh_tokens(*s_app, none); }));
    EXPECT_EQ(s_fake->count("/__ssopwa/refresh-token/"), 0);
}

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
    ASSERT_GE(lines.size(), 5) << log.toStdString();
    EXPECT_TRUE(lines[0].startsWith(QStringLiteral("sign-out unix ")));
    EXPECT_TRUE(lines[1].startsWith(QStringLiteral("before: "))) << lines[1].toStdString();
    EXPECT_TRUE(lines[1].contains(QStringLiteral("access_token@127.0.0.1/")));
    EXPECT_TRUE(lines[1].contains(QStringLiteral("refresh_token@127.0.0.1/ httponly")));
    EXPECT_EQ(lines.back(), QStringLiteral("after: none"));
    EXPECT_FALSE(log.contains(QString::fromStdString(k_token1)));
    EXPECT_FALSE(log.contains(QStringLiteral("R1")));
    EXPECT_FALSE(log.contains(QStringLiteral("s3cret")));

    // A second sign-out without tokens contacts nobody.
    s_fake->clear();
    run_void([] { return sign_out(*s_app); });
    EXPECT_EQ(s_fake->count("/__ssopwa/logout/"), 0);
    EXPECT_EQ(s_fake->count("/__keycloak/realms/test/protocol/openid-connect/logout"), 0);
    EXPECT_EQ(events("ui:toast").back().payload, "Вы вышли из инфраструктуры");
}

TEST_F(InfraEngineTest, ARefreshUnderWayCannotBringTheTokensBack)
{
    sign_in();
    s_fake->on("/__ssopwa/refresh-token/", [](const HttpFake::Request &) {
        HttpFake::Reply r { 200,
            { { "Set-Cookie", "access_token=" + QByteArray::fromStdString(k_token2) + "; Path=/" },
                { "Set-Cookie", "refresh_token=R2; Path=/" } },
            "{}" };
        r.delay_ms = 1500;
        return r;
    });
    const InfraSession before = session();
    auto refreshed = std::make_shared<core::Locked<std::optional<bool>>>();
    host::Runtime::instance().spawn([before, refreshed]() -> QCoro::Task<void> {
        auto task = refresh_tokens(*s_app, before);
        refreshed->set(co_await task);
    });
    ASSERT_TRUE(wait_until([] { return s_fake->count("/__ssopwa/refresh-token/") == 1; }));
    run_void([] { return sign_out(*s_app); });
    ASSERT_TRUE(wait_until([&] { return refreshed->lock()->has_value(); }));
    EXPECT_TRUE(refreshed->get().value()); // the server said yes, the tokens were dropped
    run_blocking([] { settle_cookie_stores(*s_app); });
    EXPECT_FALSE(has_cookie("access_token"));
    EXPECT_FALSE(has_cookie("refresh_token"));

    // While a sign-out runs, no refresh starts at all.
    signing_out().store(true);
    s_fake->clear();
    EXPECT_FALSE(run<bool>([before] { return refresh_tokens(*s_app, before); }));
    signing_out().store(false);
    EXPECT_EQ(s_fake->count("/__ssopwa/refresh-token/"), 0);
}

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
    ASSERT_TRUE(wait_until(
        [&] { return s_fake->count("/__pwa/pic.png") == 1 && other.count("/pic.png") == 1; }));
    EXPECT_EQ(s_fake->requests("/__pwa/page").first().header("mirelo-hash"), "hash-1");
    EXPECT_EQ(s_fake->requests("/__pwa/pic.png").first().header("mirelo-hash"), "hash-1");
    for (const auto &r : other.requests())
        EXPECT_FALSE(r.headers.contains("mirelo-hash")) << r.path.toStdString();

    // The program's own requests outside the tab views are not marked by the tabs' handler.
    const auto reply = run<HttpReply>([&other]() -> QCoro::Task<HttpReply> {
        HttpClient client = http_client(*s_app);
        auto sent
            = client.send(QNetworkRequest(QUrl(QString::fromUtf8(other.url("/page")))), "GET");
        co_return co_await sent;
    });
    EXPECT_EQ(reply.status, 200);
    EXPECT_FALSE(other.requests().back().headers.contains("mirelo-hash"));
}

TEST_F(InfraEngineTest, ForgettingRemovesTheConfiguration)
{
    sign_in();
    ASSERT_TRUE(s_folder->exists("secure/infra.json"));
    s_events.lock()->clear();
    const auto r = test::run_task_command(*s_app, *s_state, "infra_forget", json::object());
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_TRUE(r->is_null());
    EXPECT_FALSE(s_folder->exists("secure/infra.json"));
    EXPECT_FALSE(current_config(*s_app));
    EXPECT_FALSE(has_cookie("access_token"));
    EXPECT_EQ(events("infra:update").back().payload["configured"], false);
    EXPECT_TRUE(events("infra:profile").back().payload.is_null());
    // Without a configuration the tabs' requests are no longer marked.
    s_fake->on("/__pwa/after", [](const HttpFake::Request &) {
        return HttpFake::Reply { 200, { { "Content-Type", "text/html" } },
            "<!doctype html><p>after" };
    });
    open_tab("/__pwa/after");
    ASSERT_TRUE(wait_until([] { return s_fake->count("/__pwa/after") == 1; }));
    EXPECT_FALSE(s_fake->requests("/__pwa/after").first().has_header("mirelo-hash"));
    const json menu = run<json>([] { return profile_menu(*s_app); });
    EXPECT_EQ(menu["configured"], false);
    EXPECT_EQ(menu["host"], "");
    EXPECT_EQ(menu["profile"]["signedIn"], false);
}

TEST_F(InfraEngineTest, ImportCommandOutcomes)
{
    const QString broken = s_folder->write("broken.json", "{ not json");
    const QString other = s_folder->write("other.json",
        R"({"host":"other.example","hash":"h2","client_id":"c","client_secret":"s","start_url":")"
            + s_fake->base() + R"(/__pwa/"})");
    std::optional<QUrl> choice;
    set_config_file_chooser(
        [&choice](host::AppHost &) -> QCoro::Task<std::optional<QUrl>> { co_return choice; });
    auto import
        = [] { return test::run_task_command(*s_app, *s_state, "infra_import", json::object()); };

    choice.reset();
    EXPECT_EQ(*import(), json({ { "ok", false }, { "canceled", true } }));
    EXPECT_FALSE(s_state->view_cover.hidden());

    choice = QUrl::fromLocalFile(broken);
    s_events.lock()->clear();
    const auto bad = import();
    EXPECT_EQ((*bad)["ok"], false);
    EXPECT_EQ((*bad)["error"].get<std::string>().rfind(
                  "Не удалось прочитать конфиг: Invalid JSON format: ", 0),
        0u);
    EXPECT_TRUE(events("infra:update").empty());
    EXPECT_EQ(configured_host(*s_app), "corp.example");

    choice = QUrl(QStringLiteral("https://example.org/c.json"));
    EXPECT_EQ((*import())["error"],
        "Не удалось прочитать конфиг: https://example.org/c.json is not a file");

    choice = QUrl::fromLocalFile(other);
    EXPECT_EQ(*import(), json({ { "ok", true }, { "host", "other.example" } }));
    EXPECT_EQ(events("infra:update").back().payload["host"], "other.example");
    set_config_file_chooser({});

    const auto none
        = test::run_task_command(*s_app, *s_state, "infra_open", json { { "id", "Mail" } });
    ASSERT_TRUE(none.ok());
    EXPECT_TRUE(none->is_null());
}

TEST_F(InfraEngineTest, TheClientAnnouncesTheUserAgentOnceKnown)
{
    test::StaticHttpServer server;
    server.set("/ua", { 200, "text/plain", "ok" });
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

} // namespace
} // namespace velok::infra
