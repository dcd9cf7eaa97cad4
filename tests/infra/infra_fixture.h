/*
 * Runs the infrastructure code against a real browser engine, with a local HTTP fake playing the
 * sign-on server and its services. The app, runtime, fake and folders are built once per suite and
 * shared through static members; before each test the tabs, fake handlers, events, config and
 * cookies are reset. Tests run on the main thread, and the helpers start work on the runtime or a
 * side thread, then turn the main loop until it answers, because the engine needs that loop.
 * Sign-in follows the real path: a tab opens the fake's page, its cookies land in the engine's
 * store, and the helpers poll that store.
 */
#pragma once

// The fixture of the infrastructure's engine tests: the real engine and cookie store, a loopback
// fake of the sign-on server and the services in the self-test address form.
#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QImage>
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
#include "support/run_on_runtime.h"
#include "support/task_command.h"
#include "support/temp_folder.h"
#include "tabs/tab_commands.h"
#include "tabs/tab_engine.h"
#include "tabs/tab_table.h"

namespace velok::infra {

using test::HttpFake;
using test::wait_until;

// Qt WebEngine wants custom schemes registered before the application object exists, so this runs
// during static initialisation, ahead of main. Being inline, it runs once per program however many
// tests include the header.
inline const bool g_scheme = [] {
    host::register_app_scheme();
    return true;
}();

// The two tokens name the same user and differ only in "v", so their texts differ and a test can
// tell whether a refresh took place.
inline const std::string k_token1
    = test::unsigned_jwt(R"({"name":"Test User","email":"test@corp.example","sub":"u-1"})");
inline const std::string k_token2
    = test::unsigned_jwt(R"({"name":"Test User","email":"test@corp.example","sub":"u-1","v":2})");

// Owns its name, because the sink receives only a string_view that may not outlive the call.
struct Event
{
    std::string name;
    json payload;
};

class InfraEngineTest : public ::testing::Test
{
protected:
    // Order matters here. The fake comes first since its address goes into the environment, and
    // the environment, fake protection and vault key are ready before setup_infra builds the
    // states. Those states are attached to AppState before the app manages it, and the commands
    // and hooks come last, on a finished app.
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
        // Only events sent to the "ui" view are kept; the same event sent to another label is
        // ignored.
        kernel::set_event_sink([](const QString &label, std::string_view event, const json &p) {
            if (label == QLatin1String("ui"))
                s_events.lock()->push_back({ std::string(event), p });
        });
        tabs::register_tabs_commands();
        register_infra_commands();
        install_infra_hooks(*s_app);
    }
    // The sink goes first so that nothing records during shutdown. The app is deleted while the
    // runtime still runs, and the fake and folder outlast both.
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

    // Handlers are installed again after the fake is cleared. Events are cleared before
    // configure(), so whatever the import emits is already in the list when the test body starts.
    // Cookies go last, once the old tabs are closed.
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
            // exchange reads and clears the flag in one step, so two requests close together
            // cannot both get the cookies.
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
        // The refresh replaces both cookies, R1 by R2 as well as the access token, so a test can
        // check that the whole pair was renewed.
        s_fake->on("/__ssopwa/refresh-token/", [](const HttpFake::Request &) {
            return HttpFake::Reply { 200,
                { { "Set-Cookie",
                      "access_token=" + QByteArray::fromStdString(k_token2) + "; Path=/" },
                    { "Set-Cookie", "refresh_token=R2; Path=/; HttpOnly" } },
                "{}" };
        });
        // The first token always gets 401 here. A caller fresh from sign_in() sends k_token1, is
        // refused, refreshes to k_token2 and then gets 200 with id 1.
        s_fake->on("/__ssopwa/user/", [](const HttpFake::Request &r) {
            const bool fresh
                = r.header("authorization") == "Bearer " + QByteArray::fromStdString(k_token2);
            return fresh
                ? HttpFake::Reply { 200, { { "Content-Type", "application/json" } }, R"({"id":1})" }
                : HttpFake::Reply { 401, {}, "expired" };
        });
        // The two logouts answer differently, 204 without a body here and 200 with an empty object
        // below, so callers meet both forms of success.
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
        // The raw string stops right after the opening quote of start_url and the last piece
        // closes it: with a base of B the value reads "B/__pwa/". The config then goes through the
        // real import, not straight into the state.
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
        // Copies the order and releases the lock at the end of the statement, as closing a tab
        // changes that list and may need the lock itself.
        const auto ids = tabs::tabs_state(*s_app).table.lock()->order;
        // The last one leaves a new-tab page behind, which is no page of the infrastructure.
        for (tabs::TabId id : ids)
            (void)tabs::tab_ops(*s_app).close_tab(id);
    }

    static void clear_cookies()
    {
        QWebEngineProfile *profile = s_app->profile(false);
        // Deletion is asynchronous in Qt. The settle call waits on a side thread while the main
        // loop turns, and the poll after it confirms that the store is empty.
        profile->cookieStore()->deleteAllCookies();
        run_blocking([] { settle_cookie_stores(*s_app); });
        ASSERT_TRUE(wait_until([] { return ui_cookies(*s_app).isEmpty(); }));
    }

    // Runs a coroutine on the runtime thread and waits here, the main loop turning.
    template <class T> static T run(std::function<QCoro::Task<T>()> make, int timeout_ms = 30000)
    {
        auto value = test::run_on_runtime<T>(std::move(make), timeout_ms);
        if (value)
            return std::move(*value);
        // Reached when no answer came within timeout_ms. A default-constructible T comes back
        // empty, so an optional reads as nullopt; other types, such as a Result, carry the "no
        // answer" failure. The branch is chosen at compile time, so T needs only one of the two
        // constructors.
        if constexpr (std::is_default_constructible_v<T>)
            return T {};
        else
            return T(core::fail("no answer"));
    }
    static void run_void(std::function<QCoro::Task<void>()> make, int timeout_ms = 30000)
    {
        test::run_on_runtime_void(std::move(make), timeout_ms);
    }
    static void run_blocking(std::function<void()> fn)
    {
        // The thread is detached and can outlive this call after a timeout, so it shares ownership
        // of the flag and holds its own copy of fn. References to locals of this function would
        // dangle.
        auto done = std::make_shared<std::atomic<bool>>(false);
        std::thread([fn, done] {
            fn();
            *done = true;
        }).detach();
        EXPECT_TRUE(wait_until([&] { return done->load(); }, 15000));
    }

    // Returns 0 when the tab could not be created. It does not wait for the page to load; callers
    // wait for an effect of the page, as sign_in() does.
    static tabs::TabId open_tab(const QByteArray &path)
    {
        auto r = tabs::tab_ops(*s_app).create_tab(
            QString::fromUtf8(s_fake->base() + path), true, std::nullopt);
        EXPECT_TRUE(r.ok());
        return r.ok() ? *r : 0;
    }

    static bool has_cookie(const QByteArray &name)
    {
        // A cookie with an empty value counts as absent.
        for (const QNetworkCookie &c : ui_cookies(*s_app))
            if (c.name() == name && !c.value().isEmpty())
                return true;
        return false;
    }
    static void sign_in()
    {
        // Set before the tab opens, or the page would answer "Already signed in" and send no
        // cookies. A failed ASSERT leaves only this helper, so a test that calls it goes on
        // running.
        s_sign_in_pending = true;
        open_tab("/__pwa/signin");
        ASSERT_TRUE(
            wait_until([] { return has_cookie("access_token") && has_cookie("refresh_token"); }));
    }
    static InfraSession session()
    {
        // No session and no answer in time both end as an empty InfraSession.
        return run<std::optional<InfraSession>>([] {
            return infra_session(*s_app);
        }).value_or(InfraSession {});
    }
    static std::vector<Event> events(const std::string &name)
    {
        // Returns copies in the order the sink stored them, so later events do not alter the
        // result.
        std::vector<Event> out;
        for (const Event &e : *s_events.lock())
            if (e.name == name)
                out.push_back(e);
        return out;
    }

    // The account window's commands, as its page calls them.
    static kernel::CommandResult call(const char *name, json args, int timeout_ms = 30000)
    {
        return test::run_task_command(
            *s_app, *s_state, name, std::move(args), QStringLiteral("account"), timeout_ms);
    }
    static HttpFake::Reply reply(int status, QByteArray body = {})
    {
        return HttpFake::Reply { status, { { "Content-Type", "application/json" } }, body };
    }
    // Page scripts answer with the JSON text of their value.
    static std::string tab_storage(tabs::TabId id, const char *key)
    {
        // Only the handle is taken under the lock. The script wait turns the main loop, and work
        // done there may want the same table.
        tabs::ViewHandle view;
        {
            auto t = tabs::tabs_state(*s_app).table.lock();
            view = t->tabs.at(id).webview;
        }
        // Dumping the key as JSON yields a quoted and escaped script literal: a key a"b becomes
        // "a\"b" and cannot break the script.
        const QString script = QStringLiteral("JSON.stringify(localStorage.getItem(%1))")
                                   .arg(QString::fromStdString(json(key).dump()));
        const auto r = run<core::Result<json>>([view, script] {
            return tabs::eval_in_tab(view, script, std::chrono::milliseconds(5000));
        });
        return r.ok() && r->is_string() ? r->get<std::string>() : std::string("<none>");
    }
    static QByteArray png(int w, int h)
    {
        QImage image(w, h, QImage::Format_RGB32);
        // A new QImage has undefined pixels, so the fill gives the picture known content.
        image.fill(Qt::blue);
        QByteArray bytes;
        QBuffer buffer(&bytes);
        buffer.open(QIODevice::WriteOnly);
        // The format is named because a buffer has no file suffix to derive it from.
        image.save(&buffer, "PNG");
        return bytes;
    }

    static inline test::TempFolder *s_folder = nullptr;
    static inline HttpFake *s_fake = nullptr;
    static inline test::FakeProtectionScope *s_protection = nullptr;
    static inline host::AppHost *s_app = nullptr;
    static inline kernel::AppState *s_state = nullptr;
    // The event sink appends here while tests read and clear, hence the lock.
    static inline core::Locked<std::vector<Event>> s_events;
    // Raised by sign_in() and lowered by the fake's sign-in handler, which makes each sign_in()
    // good for one set of cookies.
    static inline std::atomic<bool> s_sign_in_pending { false };
};

} // namespace velok::infra
