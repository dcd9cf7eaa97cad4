// Notifications and the page storage in the real engine: a loopback notification service
// (REST and WebSocket) in the self-test address form, and https pages of the infrastructure
// and of another host served on loopback under names of their own.
#include <QDir>
#include <QTest>
#include <QTimer>
#include <QWebEngineCookieStore>
#include <QWebEngineProfile>
#include <qcoro/qcorotimer.h>

#include <gtest/gtest.h>

#include "context/assets.h"
#include "context/authority.h"
#include "core/locked.h"
#include "fakes/static_http_server.h"
#include "fakes/tls_server.h"
#include "host/access.h"
#include "host/app_host.h"
#include "host/runtime.h"
#include "host/scheme.h"
#include "infra/config_import.h"
#include "infra/cookie_store.h"
#include "infra/infra_setup.h"
#include "infra/infra_state.h"
#include "infra/mirelo_state.h"
#include "infra/session_task.h"
#include "infra/sign_out.h"
#include "infra/test_tokens.h"
#include "kernel/app_state.h"
#include "kernel/catalogue.h"
#include "kernel/dispatcher.h"
#include "kernel/events.h"
#include "services/notif_commands.h"
#include "services/notif_list.h"
#include "services/notif_listener.h"
#include "services/notification_fake.h"
#include "services/page_storage_commands.h"
#include "settings/fake_protection.h"
#include "settings/vault.h"
#include "support/log_watch.h"
#include "support/run_on_runtime.h"
#include "support/task_command.h"
#include "support/temp_folder.h"
#include "tabs/tab_commands.h"
#include "tabs/tab_engine.h"
#include "tabs/tab_table.h"

namespace velok::services {
namespace {

using test::wait_until;

const bool g_scheme = [] {
    host::register_app_scheme();
    return true;
}();

const std::string k_token = test::unsigned_jwt(R"({"name":"Test User","sub":"u-1"})");

// The infrastructure page: it keeps what its frame of another origin reports.
const char *k_infra_page = R"(<!doctype html><title>Infra</title>
<iframe id="frame" src="https://other.example/frame"></iframe>
<script>
window.frameReport = null;
addEventListener('message', (e) => { window.frameReport = e.data; });
</script>)";

// The frame tries the store in every way a frame could reach it.
const char *k_frame_page = R"(<!doctype html><title>Frame</title><script>
const r = { own: typeof window.MireloStorage };
try { parent.dispatchEvent(new CustomEvent('velok-storage-request', { detail: JSON.stringify({ id: 1, op: 'put', key: 'frame', value: 'x' }) })); r.dispatch = 'sent'; } catch (e) { r.dispatch = e.name; }
try { top.MireloStorage.put('frame', 'x'); r.top = 'called'; } catch (e) { r.top = e.name; }
if (parent !== window) parent.postMessage(r, '*');
</script>)";

struct Event
{
    std::string name;
    json payload;
};

class ServicesEngine : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        s_folder = new test::TempFolder;
        s_fake = new test::NotificationFake(QByteArray::fromStdString(k_token));
        s_cert = new test::TestCertificate(test::make_test_certificate());
        s_infra_site = new test::HttpsFileServer(*s_cert, "/page", k_infra_page, "text/html");
        s_other_site = new test::HttpsFileServer(*s_cert, "/frame", k_frame_page, "text/html");
        // Before the engine starts: the sites' names lead to loopback, the test certificate is
        // taken as it is.
        const QByteArray infra_port = s_infra_site->url().split(':').value(2).split('/').value(0);
        const QByteArray other_port = s_other_site->url().split(':').value(2).split('/').value(0);
        qputenv("QTWEBENGINE_CHROMIUM_FLAGS",
            qgetenv("QTWEBENGINE_CHROMIUM_FLAGS") + " --ignore-certificate-errors"
                + " --host-resolver-rules=\"MAP *.velok.test 127.0.0.1:" + infra_port
                + ", MAP other.example 127.0.0.1:" + other_port + "\"");
        qputenv("ZARN_E2E", "1");
        qputenv("ZARN_E2E_MIRELO_BASE", s_fake->base());
        s_protection = new test::FakeProtectionScope;
        QDir().mkpath(s_folder->file("secure"));
        settings::load_vault_key(s_folder->file("secure"), s_folder->file("logs/vault.log"), {});
        set_listener_timing({ std::chrono::milliseconds(3000), std::chrono::milliseconds(200),
            std::chrono::milliseconds(700), std::chrono::milliseconds(100) });

        host::Runtime::instance().start();
        // The program's authority: its own pages, and the tab pages by run-time grants.
        const std::vector<std::string_view> names = kernel::command_names();
        auto authority
            = std::make_unique<context::CommandAuthority>(context::program_manifests(names));
        ASSERT_TRUE(context::add_static_capabilities(*authority, names).ok());
        host::install_authority(std::move(authority));
        s_app = new host::AppHost(context::AssetTable({}, {}));
        s_app->set_webview_data_dir(s_folder->file("webview"));
        s_state = new kernel::AppState;
        s_state->tabs = std::make_shared<tabs::Tabs>();
        infra::InfraParts parts = infra::setup_infra(
            { s_folder->file("secure"), s_folder->file("avatars"), s_folder->file("logs") },
            std::nullopt);
        s_state->infra = parts.infra;
        s_state->mirelo = parts.mirelo;
        s_app->manage(s_state);
        auto *main = s_app->create_window({ QStringLiteral("main"), QStringLiteral("test"),
            QSize(1000, 700), QSize(400, 300), false });
        main->show();
        tabs::register_tabs_commands();
        register_notif_commands();
        register_page_storage_commands();
        kernel::install_dispatcher(*s_app);
        kernel::set_event_sink([](const QString &label, std::string_view event, const json &p) {
            if (label == QLatin1String("ui"))
                s_events.lock()->push_back({ std::string(event), p });
        });
        configure();
    }
    static void TearDownTestSuite()
    {
        stop_notification_listener(*s_app);
        kernel::set_event_sink({});
        delete s_app;
        s_app = nullptr;
        host::Runtime::instance().stop();
        delete s_protection;
        delete s_infra_site;
        delete s_other_site;
        delete s_cert;
        delete s_fake;
        delete s_folder;
    }

    static void configure()
    {
        const QByteArray config = R"({"host": "velok.test", "hash": "hash-1", "client_id": "velok",
            "client_secret": "s", "start_url": ")"
            + s_fake->base() + R"(/__pwa/"})";
        const QString path = s_folder->write("chosen.json", config);
        const json r = run<json>([path] { return infra::apply_infra_config(*s_app, path); });
        ASSERT_EQ(r["ok"], true) << r.dump();
    }

    template <class T> static T run(std::function<QCoro::Task<T>()> make, int timeout_ms = 30000)
    {
        auto value = test::run_on_runtime<T>(std::move(make), timeout_ms);
        if (value)
            return std::move(*value);
        if constexpr (std::is_same_v<T, json>)
            return json("no answer");
        else
            return T(core::fail("no answer"));
    }
    static void run_void(std::function<QCoro::Task<void>()> make)
    {
        test::run_on_runtime_void(std::move(make));
    }

    static tabs::TabId open_tab(const QByteArray &url)
    {
        auto r = tabs::tab_ops(*s_app).create_tab(QString::fromUtf8(url), true, std::nullopt);
        EXPECT_TRUE(r.ok());
        return r.ok() ? *r : 0;
    }
    static QString tab_url(tabs::TabId id, bool *loading = nullptr)
    {
        auto t = tabs::tabs_state(*s_app).table.lock();
        auto it = t->tabs.find(id);
        if (it == t->tabs.end())
            return {};
        if (loading)
            *loading = it->second.loading;
        return it->second.url;
    }
    static bool loaded(tabs::TabId id, const QByteArray &url)
    {
        bool loading = true;
        return tab_url(id, &loading) == QString::fromUtf8(url) && !loading;
    }
    static std::vector<QString> tab_urls()
    {
        std::vector<QString> out;
        auto t = tabs::tabs_state(*s_app).table.lock();
        for (tabs::TabId id : t->order)
            out.push_back(t->tabs.at(id).url);
        return out;
    }
    static json eval(tabs::TabId id, const std::string &script)
    {
        const kernel::CommandResult r = test::run_task_command(
            *s_app, *s_state, "tab_eval", { { "id", id }, { "script", script } });
        return r.ok() ? *r : json("!" + r.error());
    }
    // Runs a promise-returning expression in the page and waits for [outcome, value].
    static json settle(tabs::TabId id, const std::string &expr)
    {
        eval(id,
            "window.__r = null; Promise.resolve().then(() => " + expr
                + ").then((v) => { window.__r = JSON.stringify(['ok', v]); }, (e) => { "
                  "window.__r = JSON.stringify(['err', e && e.name === 'InvalidStateError' ? "
                  "e.name : String(e)]); }); 1");
        // The page's JSON text comes back read.
        json out;
        wait_until([&] {
            out = eval(id, "window.__r");
            return out.is_array();
        });
        return out;
    }
    static std::vector<Event> events(const std::string &name)
    {
        std::vector<Event> out;
        for (const Event &e : *s_events.lock())
            if (e.name == name)
                out.push_back(e);
        return out;
    }
    static bool last_count_is(const json &n)
    {
        const auto e = events("mirelo:count");
        return !e.empty() && e.back().payload == n;
    }
    static std::optional<std::string> stored(const std::string &key)
    {
        auto s = infra::mirelo_state(*s_app)->page_storage.lock();
        auto it = s->entries.find(key);
        return it == s->entries.end() ? std::nullopt : std::optional<std::string>(it->second);
    }
    static bool has_cookie(const QByteArray &name)
    {
        for (const QNetworkCookie &c : infra::ui_cookies(*s_app))
            if (c.name() == name && !c.value().isEmpty())
                return true;
        return false;
    }

    static inline test::TempFolder *s_folder = nullptr;
    static inline test::NotificationFake *s_fake = nullptr;
    static inline test::TestCertificate *s_cert = nullptr;
    static inline test::HttpsFileServer *s_infra_site = nullptr;
    static inline test::HttpsFileServer *s_other_site = nullptr;
    static inline test::FakeProtectionScope *s_protection = nullptr;
    static inline host::AppHost *s_app = nullptr;
    static inline kernel::AppState *s_state = nullptr;
    static inline core::Locked<std::vector<Event>> s_events;
};

json raw(const char *id, const char *type, json vars)
{
    return { { "id", id }, { "eventType", type }, { "vars", std::move(vars) } };
}

TEST_F(ServicesEngine, NotificationsFollowTheSessionLiveAndOpenInATab)
{
    s_fake->list = { { "unread", 2 },
        { "notifications",
            json::array({ raw("n 1/a", "birthday", { { "person", "X" }, { "contactId", 42 } }),
                raw("n2", "unread_chat", { { "count", 3 } }) }) } };

    // Signed out: no listener, nothing announced.
    run_void([] { return infra::refresh_notifications(*s_app); });
    EXPECT_EQ(s_fake->attempts.size(), 0);

    // Sign-in on the infrastructure's page; the watcher's next pass starts the listener.
    open_tab(s_fake->base() + "/__pwa/signin");
    ASSERT_TRUE(
        wait_until([] { return has_cookie("access_token") && has_cookie("refresh_token"); }));
    run_void([] { return infra::refresh_notifications(*s_app); });
    ASSERT_TRUE(wait_until([] { return s_fake->open_sockets() == 1; }));
    EXPECT_TRUE(last_count_is(2));
    EXPECT_EQ(s_state->mirelo->unread_count.get(), std::optional<std::int64_t>(2));

    // The handshake: both tokens in the cookie, the hash, the listener's own agent.
    const QNetworkRequest hs = s_fake->handshakes.first();
    EXPECT_EQ(hs.url().path(), "/__notification/");
    EXPECT_EQ(hs.url().query(), "user_id=u-1");
    EXPECT_EQ(hs.rawHeader("Cookie"),
        "access_token=" + QByteArray::fromStdString(k_token) + "; refresh_token=R1");
    EXPECT_EQ(hs.rawHeader("Mirelo-Hash"), "hash-1");
    EXPECT_EQ(hs.rawHeader("User-Agent"), "Velok-Mirelo-WebSocket/1.0");
    EXPECT_FALSE(hs.hasRawHeader("Authorization"));

    // The list: cookie, hash, Accept and Content-Type; no Authorization.
    const kernel::CommandResult listed
        = test::run_task_command(*s_app, *s_state, "mirelo_notifications", json::object());
    ASSERT_TRUE(listed.ok()) << listed.error();
    EXPECT_EQ((*listed)["count"], 2);
    ASSERT_EQ((*listed)["items"].size(), 2u);
    EXPECT_EQ((*listed)["items"][0]["title"], "Сегодня день рождения у X");
    EXPECT_EQ((*listed)["items"][0]["url"], "https://contacts.velok.test/?contact=42");
    EXPECT_EQ((*listed)["items"][1]["service"], "messenger");
    const auto gets = s_fake->requests("GET", "/__notification/users/me/notifications?type=new");
    ASSERT_FALSE(gets.isEmpty());
    EXPECT_EQ(gets.last().header("cookie"), "access_token=" + QByteArray::fromStdString(k_token));
    EXPECT_EQ(gets.last().header("mirelo-hash"), "hash-1");
    EXPECT_EQ(gets.last().header("accept"), "application/json");
    EXPECT_EQ(gets.last().header("content-type"), "application/json");
    EXPECT_TRUE(gets.last().header("authorization").isEmpty());

    // The keep-alive goes out on its period.
    ASSERT_TRUE(wait_until([] { return s_fake->received.contains("__ping__"); }));

    // A push refetches the list, raises the count and is forwarded as it came; other frames are
    // not pushes.
    s_fake->list["unread"] = 3;
    s_fake->list["notifications"].push_back(raw("n3", "missed_call", { { "caller", "Петя" } }));
    const auto fetched = s_fake->requests("GET", "/__notification/").size();
    s_fake->push(QStringLiteral("[1]"));
    s_fake->push(QStringLiteral("{\"note\":1}"));
    s_fake->push(QStringLiteral(" {\"action\":null}"));
    ASSERT_TRUE(wait_until([] { return !events("mirelo:event").empty(); }));
    EXPECT_EQ(events("mirelo:event").back().payload, " {\"action\":null}");
    EXPECT_TRUE(last_count_is(3));
    EXPECT_EQ(s_fake->requests("GET", "/__notification/").size(), fetched + 1);
    const kernel::CommandResult relisted
        = test::run_task_command(*s_app, *s_state, "mirelo_notifications", json::object());
    ASSERT_TRUE(relisted.ok());
    ASSERT_EQ((*relisted)["items"].size(), 3u);
    EXPECT_EQ((*relisted)["items"][2]["title"], "Пропущенный звонок от Петя");

    // A flood of pushes: the ones that come while a list request is under way are answered by
    // one more request, and each is still forwarded.
    s_events.lock()->clear();
    const auto before_flood = s_fake->requests("GET", "/__notification/").size();
    for (int i = 0; i < 200; ++i)
        s_fake->push(QStringLiteral("{\"action\":\"new\",\"n\":%1}").arg(i));
    ASSERT_TRUE(wait_until([] { return events("mirelo:event").size() == 200; }));
    EXPECT_EQ(events("mirelo:event").back().payload, "{\"action\":\"new\",\"n\":199}");
    const auto flood_gets = s_fake->requests("GET", "/__notification/").size() - before_flood;
    EXPECT_GE(flood_gets, 1);
    EXPECT_LE(flood_gets, 4);

    // Opening the first entry marks it read, shows its link in a tab and fetches again.
    const auto before_open = s_fake->requests("GET", "/__notification/").size();
    const kernel::CommandResult opened
        = test::run_task_command(*s_app, *s_state, "mirelo_notification_open", { { "index", 0 } });
    ASSERT_TRUE(opened.ok()) << opened.error();
    EXPECT_EQ(*opened, json(nullptr));
    const auto puts = s_fake->requests("PUT", "/__notification/");
    ASSERT_EQ(puts.size(), 1);
    EXPECT_EQ(puts[0].target, "/__notification/users/me/notifications/n+1%2Fa/read");
    // Content-Type first, then the cookie and the hash.
    const auto at = [&](const QByteArray &name) {
        for (qsizetype i = 0; i < puts[0].headers.size(); ++i)
            if (puts[0].headers[i].first == name)
                return i;
        return qsizetype(-1);
    };
    EXPECT_GE(at("content-type"), 0);
    EXPECT_LT(at("content-type"), at("cookie"));
    EXPECT_LT(at("cookie"), at("mirelo-hash"));
    EXPECT_EQ(puts[0].header("cookie"), "access_token=" + QByteArray::fromStdString(k_token));
    EXPECT_EQ(puts[0].header("mirelo-hash"), "hash-1");
    EXPECT_TRUE(wait_until([] {
        const auto urls = tab_urls();
        return std::find(urls.begin(), urls.end(),
                   QStringLiteral("https://contacts.velok.test/?contact=42"))
            != urls.end();
    }));
    EXPECT_GT(s_fake->requests("GET", "/__notification/").size(), before_open);
    const kernel::CommandResult missing
        = test::run_task_command(*s_app, *s_state, "mirelo_notification_open", { { "index", 7 } });
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error(), "Уведомление не найдено");

    // A dropped socket is retried after the first pause and catches up with one fetch.
    const qsizetype connections = s_fake->handshakes.size();
    const auto before_drop = s_fake->requests("GET", "/__notification/").size();
    const qint64 dropped_at = s_fake->clock.elapsed();
    s_fake->drop_sockets();
    ASSERT_TRUE(wait_until([&] { return s_fake->handshakes.size() > connections; }));
    EXPECT_GE(s_fake->attempts.last() - dropped_at, 90);
    ASSERT_TRUE(wait_until(
        [&] { return s_fake->requests("GET", "/__notification/").size() > before_drop; }));

    // Refused attempts wait longer each time: 2, 4, 8 units after the first. A loaded machine
    // adds to each gap, and the server sees each attempt a little late or early, so only floors
    // with room for that jitter are sure.
    s_fake->refuse_sockets = true;
    const qsizetype tried = s_fake->attempts.size();
    s_fake->drop_sockets();
    ASSERT_TRUE(wait_until([&] { return s_fake->attempts.size() >= tried + 4; }, 10000));
    const qint64 gap1 = s_fake->attempts[tried + 1] - s_fake->attempts[tried];
    const qint64 gap2 = s_fake->attempts[tried + 2] - s_fake->attempts[tried + 1];
    const qint64 gap3 = s_fake->attempts[tried + 3] - s_fake->attempts[tried + 2];
    EXPECT_GE(gap1, 150);
    EXPECT_GE(gap2, 300);
    EXPECT_GE(gap3, 600);
    EXPECT_GE(gap1 + gap2 + gap3, 1300);
    s_fake->refuse_sockets = false;
    ASSERT_TRUE(wait_until([] { return s_fake->open_sockets() == 1; }, 10000));

    // A server that falls silent is given up and dialled again.
    const qsizetype answered = s_fake->handshakes.size();
    s_fake->silent = true;
    ASSERT_TRUE(wait_until([&] { return s_fake->handshakes.size() > answered; }, 10000));
    s_fake->silent = false;
    ASSERT_TRUE(wait_until([] { return s_fake->open_sockets() == 1; }, 10000));

    // A token pass for the same user keeps the connection.
    run_void([] { return infra::refresh_notifications(*s_app); });
    const qsizetype kept = s_fake->handshakes.size();

    // Sign-out stops the listener and announces no count; nothing dials again.
    const test::LogWatch log;
    run_void([] { return infra::sign_out(*s_app); });
    EXPECT_TRUE(wait_until([] { return !has_cookie("access_token"); }));
    ASSERT_TRUE(wait_until([] { return s_fake->open_sockets() == 0; }));
    EXPECT_TRUE(last_count_is(nullptr));
    EXPECT_FALSE(s_state->mirelo->listener_task.get());
    EXPECT_EQ(s_state->mirelo->listener_user.get(), "");
    // Nothing dials between the sign-out and the end of the listener, the only one that could.
    const qsizetype after = s_fake->attempts.size();
    EXPECT_TRUE(log.wait_for(QStringLiteral("the notification listener has ended")));
    EXPECT_EQ(s_fake->attempts.size(), after);
    EXPECT_EQ(s_fake->handshakes.size(), kept);
}

// The session task's wake-up keeps at most one permit, and a burst of signals while it waits
// (the several page loads of one sign-in) ends that wait once.
// A list that the service sends to another host is read there without the session's credentials.
TEST_F(ServicesEngine, ARedirectedListLeavesTheCredentialsAtHome)
{
    open_tab(s_fake->base() + "/__pwa/signin");
    ASSERT_TRUE(wait_until([] { return has_cookie("access_token"); }));
    test::StaticHttpServer other;
    other.set("/list", { 200, "application/json", R"({"unread":1,"notifications":[]})" });
    s_fake->list_location = other.url("/list");
    const kernel::CommandResult listed
        = test::run_task_command(*s_app, *s_state, "mirelo_notifications", json::object());
    s_fake->list_location.clear();
    ASSERT_TRUE(listed.ok()) << listed.error();
    EXPECT_EQ((*listed)["count"], 1);
    ASSERT_EQ(other.requests().size(), 1);
    const auto &headers = other.requests().first().headers;
    EXPECT_FALSE(headers.contains("mirelo-hash"));
    EXPECT_FALSE(headers.contains("cookie"));
    EXPECT_FALSE(headers.contains("authorization"));
    EXPECT_EQ(s_fake->requests("GET", "/__notification/users/me/notifications")
                  .last()
                  .header("mirelo-hash"),
        "hash-1");
}

TEST_F(ServicesEngine, ABurstOfWakeUpsEndsOneWait)
{
    kernel::Wakeup *w = s_state->mirelo->channel_wakeup.get();
    const auto r = run<core::Result<json>>([w]() -> QCoro::Task<core::Result<json>> {
        w->notify();
        w->notify();
        auto first = w->wait(std::chrono::seconds(5));
        const bool stored = co_await first;
        QTimer drain;
        drain.setSingleShot(true);
        drain.start(50);
        co_await drain;
        host::Runtime::instance().post([w] {
            w->notify();
            w->notify();
            w->notify();
        });
        auto second = w->wait(std::chrono::seconds(5));
        const bool woken = co_await second;
        auto third = w->wait(std::chrono::seconds(5));
        const bool again = co_await third;
        co_return json::array({ stored, woken, again });
    });
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(*r, json::array({ true, true, false }));
}

TEST_F(ServicesEngine, PageStorageOnlyForTheInfrastructuresOwnPages)
{
    const QByteArray page = "https://pwa.velok.test/page";
    const tabs::TabId id = open_tab(page);
    ASSERT_TRUE(wait_until([&] { return loaded(id, page); }, 20000));

    EXPECT_EQ(eval(id, "JSON.stringify(typeof window.MireloStorage)"), "object");
    EXPECT_EQ(eval(id,
                  "Object.isFrozen(MireloStorage) && !Object.getOwnPropertyDescriptor(window, "
                  "'MireloStorage').writable"),
        true);
    EXPECT_EQ(settle(id, "MireloStorage.put('k', 'v')"), json::array({ "ok", true }));
    EXPECT_EQ(settle(id, "MireloStorage.get('k')"), json::array({ "ok", "v" }));
    EXPECT_EQ(settle(id, "MireloStorage.put('n', null)"), json::array({ "ok", true }));
    EXPECT_EQ(settle(id, "MireloStorage.get('n')"), json::array({ "ok", "" }));
    EXPECT_EQ(settle(id, "MireloStorage.get('none')"), json::array({ "ok", nullptr }));
    EXPECT_EQ(stored("k"), std::optional<std::string>("v"));
    EXPECT_EQ(settle(id, "MireloStorage.del('k')"), json::array({ "ok", true }));
    EXPECT_EQ(stored("k"), std::nullopt);

    // The frame of another origin has no store of its own and cannot reach the page's.
    ASSERT_TRUE(wait_until(
        [&] { return eval(id, "JSON.stringify(window.frameReport)").is_object(); }, 15000));
    const json report = eval(id, "JSON.stringify(window.frameReport)");
    EXPECT_EQ(report["own"], "undefined");
    EXPECT_EQ(report["dispatch"], "SecurityError");
    EXPECT_EQ(report["top"], "SecurityError");
    // The frame's tries failed where it made them, before it reported: nothing is on its way.
    EXPECT_EQ(stored("frame"), std::nullopt);

    // A page of another host gets the object (every secure page does) but no answer from it.
    const QByteArray other = "https://other.example/frame";
    ASSERT_TRUE(test::run_task_command(*s_app, *s_state, "tab_navigate",
        { { "id", id }, { "url", other.toStdString() }, { "resolve", false } })
                    .ok());
    ASSERT_TRUE(wait_until([&] { return loaded(id, other); }, 20000));
    const json refused = settle(id, "MireloStorage.put('other', 'x')");
    EXPECT_EQ(refused[0], "err");
    EXPECT_EQ(stored("other"), std::nullopt);
    // Requests the page makes up itself fare no better.
    eval(id,
        "window.__forged = null; window.addEventListener('velok-storage-reply', (e) => { const r "
        "= JSON.parse(e.detail); if (r.id === 99) window.__forged = r; }); "
        "window.dispatchEvent(new CustomEvent('velok-storage-request', { detail: JSON.stringify({ "
        "id: 99, op: 'put', key: 'forged', value: 'x' }), cancelable: true })); 1");
    // The command's refusal comes back as the answer to that request.
    json forged;
    EXPECT_TRUE(wait_until(
        [&] {
            forged = eval(id, "JSON.stringify(window.__forged)");
            return forged.is_object();
        },
        15000))
        << forged.dump();
    EXPECT_EQ(forged.value("ok", true), false) << forged.dump();
    EXPECT_EQ(stored("forged"), std::nullopt);

    // The command's own check stands behind the grant: the UI passes, a tab without an
    // infrastructure page does not.
    auto ui = test::run_task_command(*s_app, *s_state, "mirelo_storage",
        { { "op", "get" }, { "key", "n" }, { "value", nullptr } }, QStringLiteral("ui"));
    ASSERT_TRUE(ui.ok());
    EXPECT_EQ(*ui, "");
    auto tab = test::run_task_command(*s_app, *s_state, "mirelo_storage",
        { { "op", "get" }, { "key", "n" }, { "value", nullptr } }, QStringLiteral("tab-1"));
    ASSERT_FALSE(tab.ok());
    EXPECT_EQ(tab.error(), "MireloStorage is available only on infrastructure pages");
}

} // namespace
} // namespace velok::services
