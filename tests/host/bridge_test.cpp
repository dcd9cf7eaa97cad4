// The bridge in the real engine: the program's own page, a tab page on a loopback address with a
// cross-origin frame, every command of the catalogue from that page, and a call that races a
// navigation.
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QPromise>
#include <QTimer>
#include <QUrl>
#include <QWebEngineScript>

#include <chrono>
#include <future>
#include <gtest/gtest.h>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>

#include "context/assets.h"
#include "context/authority.h"
#include "fakes/static_http_server.h"
#include "host/access.h"
#include "host/app_host.h"
#include "host/bridge.h"
#include "host/runtime.h"
#include "host/scheme.h"
#include "host/script.h"
#include "kernel/app_state.h"
#include "kernel/catalogue.h"
#include "kernel/command.h"
#include "kernel/dispatcher.h"
#include "kernel/events.h"
#include "settings/fake_protection.h"
#include "settings/settings_commands.h"
#include "settings/settings_record.h"
#include "settings/settings_store.h"
#include "settings/vault.h"
#include "shell/setup.h"
#include "shell/ui_ready_commands.h"
#include "studio/studio_panel.h"
#include "support/log_watch.h"
#include "support/page_script.h"
#include "support/temp_folder.h"

using namespace velok;

namespace {

// The own scheme must exist before the application object does.
const bool g_scheme = [] {
    host::register_app_scheme();
    return true;
}();

// The tab page with a frame from "localhost" on the same port, a second origin.
void serve_pages(test::StaticHttpServer &server)
{
    server.set_page("/page",
        "<!doctype html><title>page</title><iframe id=f src=\"" + server.url("/frame", "localhost")
            + "\"></iframe><script>window.frameReport = null;"
              "addEventListener('message', (e) => { window.frameReport = e.data; });"
              "</script>");
    // A third-party frame that tries every way in it can find.
    server.set_page("/frame",
        "<!doctype html><script src=\"/qwebchannel.js\"></script><script>"
        "const r = { velok: typeof window.__VELOK__, qt: typeof qt,"
        " parent: (() => { try { return typeof parent.__VELOK__; }"
        " catch (e) { return 'blocked'; } })() };"
        "if (typeof qt !== 'undefined' && qt.webChannelTransport) {"
        "  r.transport = true;"
        "  new QWebChannel(qt.webChannelTransport, (ch) => {"
        "    const b = ch.objects.velok; r.object = !!b;"
        "    if (b) b.invoke(JSON.stringify({ id: 1, cmd: 'tab_open_link', doc: 'x',"
        "      key: '', url: location.href, args: { url: 'frame' } }));"
        "    parent.postMessage(JSON.stringify(r), '*'); });"
        "} else { parent.postMessage(JSON.stringify(r), '*'); }"
        "</script>");
    QFile f(QStringLiteral(":/qtwebchannel/qwebchannel.js"));
    f.open(QIODevice::ReadOnly);
    server.set("/qwebchannel.js", { 200, "text/javascript", f.readAll() });
    server.set_page("/other", "<!doctype html><title>other</title>");
}

struct Recorded
{
    QString label, url;
    json args;
};

std::mutex g_mutex;
std::vector<Recorded> g_calls;

void record(const kernel::CommandContext &ctx, const json &args)
{
    std::lock_guard g(g_mutex);
    g_calls.push_back({ ctx.label, ctx.url, args });
}

std::vector<Recorded> recorded()
{
    std::lock_guard g(g_mutex);
    return g_calls;
}

class Bridge : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        host::Runtime::instance().start();
        ASSERT_TRUE(shell::install_command_authority().ok());
        ASSERT_TRUE(host::add_capability(context::pages_capability()).ok());

        s_state = new kernel::AppState;
        s_app = new host::AppHost(context::AssetTable::embedded());
        s_app->manage(s_state);
        shell::register_shell_commands();
        kernel::bind_task_command("tab_open_link",
            [](kernel::CommandContext ctx, json args) -> QCoro::Task<kernel::CommandResult> {
                record(ctx, args);
                co_return json { { "opened", args["url"] } };
            });
        kernel::bind_main_command("voice_audio",
            [](kernel::CommandContext &ctx, const json &args) -> kernel::CommandResult {
                const auto &bytes = args.get_binary();
                record(ctx,
                    json { { "size", bytes.size() },
                        { "last", bytes.empty() ? 0 : int(bytes.back()) } });
                return json();
            });
        kernel::install_dispatcher(*s_app);

        host::WindowOptions w;
        w.label = QStringLiteral("main");
        w.size = QSize(800, 600);
        s_window = s_app->create_window(w);
        s_server = new test::StaticHttpServer;
        serve_pages(*s_server);
    }
    static void TearDownTestSuite()
    {
        delete s_server;
        delete s_app;
        host::Runtime::instance().stop();
    }

    static host::WebView *open(const QString &label, const QString &url, bool own_origin = false)
    {
        if (s_app->webview(label)) {
            s_app->close_webview(label);
            test::wait_until([&] { return !s_app->webview(label); });
        }
        host::WebViewOptions opts;
        opts.label = label;
        opts.geometry = QRect(0, 0, 400, 300);
        opts.own_origin_only = own_origin;
        host::WebView *v = s_app->add_child_webview(s_window, opts);
        navigate(v, url);
        return v;
    }

    // Loads `url` in the view and waits until it has.
    static void navigate(host::WebView *v, const QString &url)
    {
        // The flag outlives this call: the page may finish later loads of its own.
        auto loaded = std::make_shared<bool>(false);
        const auto c = QObject::connect(
            v, &QWebEngineView::loadFinished, v, [loaded](bool) { *loaded = true; });
        v->load(QUrl(url));
        EXPECT_TRUE(test::wait_until([&] { return *loaded; }, 20000)) << url.toStdString();
        QObject::disconnect(c);
    }

    // The page's `__seen` once an event sent after the ones before has been heard: a view gets
    // its events in the order they were sent, so none of those is still on its way.
    static json seen_after_witness(host::WebView *ui)
    {
        const json listening = test::await_page(ui,
            QStringLiteral("(async () => { window.__witnessed = false; if (!window.__witness) {"
                           " window.__witness = true; await __VELOK__.event.listen("
                           "'test:witness', () => { __witnessed = true; }); } return true; })()"));
        if (listening != json({ { "ok", true } }))
            return listening;
        kernel::emit_to_ui("test:witness", nullptr);
        return test::await_page(ui,
            QStringLiteral("new Promise((r) => { const look = () => __witnessed ? r(__seen)"
                           " : setTimeout(look, 10); look(); })"));
    }

    // A second, hand-made web channel client in the page, as a hostile script would make one.
    static void load_channel_client(host::WebView *v, quint32 world)
    {
        QFile qwc(QStringLiteral(":/qtwebchannel/qwebchannel.js"));
        qwc.open(QIODevice::ReadOnly);
        auto r = std::make_shared<std::optional<core::Result<json>>>();
        host::run_script(v,
            QString::fromUtf8(qwc.readAll())
                + QStringLiteral("\nwindow.HandMadeChannel = QWebChannel; 0"),
            world, [r](core::Result<json> x) { *r = std::move(x); });
        ASSERT_TRUE(test::wait_until([&] { return r->has_value(); }));
        ASSERT_TRUE((*r)->ok()) << (*r)->error();
    }

    static inline kernel::AppState *s_state = nullptr;
    static inline host::AppHost *s_app = nullptr;
    static inline host::HostWindow *s_window = nullptr;
    static inline test::StaticHttpServer *s_server = nullptr;
};

} // namespace

TEST_F(Bridge, UiGetsItsStateAndEvents)
{
    host::WebView *ui = open(QStringLiteral("ui"), QStringLiteral("velok://app/index.html"));
    ASSERT_EQ(ui->bridge_world(), quint32(QWebEngineScript::MainWorld));

    const json state = test::await_page(ui, QStringLiteral("__VELOK__.invoke('get_state')"));
    ASSERT_TRUE(state.contains("ok")) << state.dump();
    for (const char *key : kernel::k_snapshot_keys)
        EXPECT_TRUE(state["ok"].contains(key)) << key;
    EXPECT_EQ(state["ok"]["version"], "0.4.0");
    EXPECT_EQ(state["ok"]["platform"], "linux");

    // Known but unbound, refused arguments, and outside the catalogue.
    EXPECT_EQ(test::await_page(ui, QStringLiteral("__VELOK__.invoke('studio_state')")),
        json({ { "err", "Command studio_state not found" } }));
    EXPECT_EQ(
        test::await_page(ui, QStringLiteral("__VELOK__.invoke('ui_ready', { userAgent: 5 })")),
        json({ { "err",
            "invalid args `userAgent` for command `ui_ready`: invalid type: integer `5`, "
            "expected a string" } }));
    EXPECT_EQ(test::await_page(ui, QStringLiteral("__VELOK__.invoke('no_such_command')")),
        json({ { "err", "Command no_such_command not allowed by ACL" } }));
    EXPECT_EQ(
        test::await_page(ui, QStringLiteral("__VELOK__.invoke('voice_audio', new Uint8Array(4))")),
        json({ { "err", "Command voice_audio not allowed by ACL" } }));
    EXPECT_EQ(test::await_page(ui, QStringLiteral("__VELOK__.invoke('plugin:dialog|message')")),
        json({ { "err", "Command plugin:dialog|message not allowed by ACL" } }));

    // Native events reach a listener, page events come back through the host, and nothing
    // arrives after unlisten.
    const json listening = test::await_page(ui,
        QStringLiteral("(async () => { window.__seen = [];"
                       " window.__un = await __VELOK__.event.listen('tabs:update',"
                       " (e) => __seen.push(e.payload));"
                       " await __VELOK__.event.listen('popup:test', (e) => __seen.push(e.payload));"
                       " return true; })()"));
    ASSERT_EQ(listening, json({ { "ok", true } }));
    kernel::emit_to_ui("tabs:update", json { { "n", 1 } });
    kernel::emit_to_ui("update:progress", json { { "ignored", true } });
    kernel::emit_event(QStringLiteral("tab-99"), "tabs:update", json { { "gone", true } });
    kernel::emit_to_ui("bad name!", json { { "bad", true } });
    EXPECT_EQ(test::await_page(ui, QStringLiteral("__VELOK__.event.emit('popup:test', { n: 2 })")),
        json({ { "ok", nullptr } }));
    EXPECT_EQ(seen_after_witness(ui), json({ { "ok", json::parse(R"([{"n":1},{"n":2}])") } }));
    test::await_page(ui, QStringLiteral("window.__un()"));
    kernel::emit_to_ui("tabs:update", json { { "n", 3 } });
    EXPECT_EQ(seen_after_witness(ui), json({ { "ok", json::parse(R"([{"n":1},{"n":2}])") } }));

    // Window controls of the calling view's window.
    EXPECT_EQ(test::await_page(ui, QStringLiteral("__VELOK__.window.isMaximized()")),
        json({ { "ok", false } }));

    // A page that calls deleteLater() on the published object gets nowhere.
    const test::LogWatch log;
    load_channel_client(ui, QWebEngineScript::MainWorld);
    const json exposed = test::await_page(ui,
        QStringLiteral(
            "new Promise((res) => new HandMadeChannel(qt.webChannelTransport, (ch) => {"
            " ch.objects.velok.deleteLater();"
            " res(Object.keys(ch.objects.velok).filter((k) => !k.startsWith('__'))); }))"));
    ASSERT_TRUE(exposed.contains("ok")) << exposed.dump();
    const std::vector<std::string> names = exposed["ok"];
    EXPECT_NE(std::find(names.begin(), names.end(), "invoke"), names.end());
    EXPECT_NE(std::find(names.begin(), names.end(), "message"), names.end());
    // The channel refuses to delete an object it did not make, and the bridge a deletion it
    // did not ask for; either says so when it decides.
    EXPECT_TRUE(test::wait_until([&] {
        return log.count(QStringLiteral("Not deleting non-wrapped object"))
            + log.count(QStringLiteral("the bridge of ui stays: deleteLater refused"))
            > 0;
    }));
    EXPECT_NE(ui->findChild<host::Bridge *>(), nullptr);
}

TEST_F(Bridge, UiViewKeepsToItsOriginAndANewDocumentHearsNothingOfTheLast)
{
    host::WebView *ui = open(QStringLiteral("ui"), QStringLiteral("velok://app/index.html"), true);
    const QString index = ui->url().toString();
    ASSERT_EQ(test::await_page(ui,
                  QStringLiteral("(async () => { window.__seen = [];"
                                 " await __VELOK__.event.listen('tabs:update',"
                                 " (e) => __seen.push(e.payload)); return true; })()")),
        json({ { "ok", true } }));
    const std::string first_document = ui->findChild<host::Bridge *>()->document();
    ASSERT_FALSE(first_document.empty());

    // Whatever the page asks for, the view stays on the program's own pages: each try ends in
    // the refusal of the view (or of the engine itself, for a data address).
    const test::LogWatch log;
    const QString web = QString::fromLatin1(s_server->url("/other"));
    const QString target = QString::fromStdString(json(web.toStdString()).dump());
    const QString by_view = QStringLiteral("ui keeps to the program's pages: refused");
    const std::pair<QString, QString> tries[] = {
        { QStringLiteral("(location.href = %1, 0)").arg(target), by_view },
        { QStringLiteral("(location.replace(%1), 0)").arg(target), by_view },
        { QStringLiteral("(document.body.insertAdjacentHTML('beforeend', '<a id=\"away\" "
                         "href=' + %1 + '>x</a>'), document.getElementById('away').click(), 0)")
                .arg(target),
            by_view },
        { QStringLiteral("(location.href = 'data:text/html,<title>data</title>', 0)"),
            QStringLiteral("Not allowed to navigate top frame to data URL") },
    };
    for (const auto &[script, refusal] : tries) {
        const int before = log.count(refusal);
        test::await_page(ui, script);
        EXPECT_TRUE(log.wait_for(refusal, before + 1)) << script.toStdString();
        EXPECT_EQ(ui->url().toString(), index) << script.toStdString();
    }
    EXPECT_EQ(s_server->count("/other"), 0);
    // The refused navigations cost the page nothing: it still hears its events.
    kernel::emit_to_ui("tabs:update", json { { "n", 1 } });
    EXPECT_EQ(seen_after_witness(ui), json({ { "ok", json::parse(R"([{"n":1}])") } }));

    // Another page of the program's own, which calls nothing: a hand-made channel client in
    // it hears neither the events the last document listened to nor its channel messages.
    auto loaded = std::make_shared<bool>(false);
    QObject::connect(ui, &QWebEngineView::loadFinished, ui, [loaded](bool) { *loaded = true; });
    test::await_page(ui, QStringLiteral("(location.href = 'velok://app/newtab.html', 0)"));
    ASSERT_TRUE(test::wait_until([&] { return *loaded; }, 20000))
        << ui->url().toString().toStdString();
    ASSERT_TRUE(ui->url().path().endsWith(QStringLiteral("/newtab.html")));
    load_channel_client(ui, QWebEngineScript::MainWorld);
    ASSERT_EQ(test::await_page(ui,
                  QStringLiteral("new Promise((res) => new HandMadeChannel(qt.webChannelTransport,"
                                 " (ch) => { window.__heard = [];"
                                 " ch.objects.velok.message.connect((t) => __heard.push(t));"
                                 " res(true); }))")),
        json({ { "ok", true } }));
    kernel::emit_to_ui("tabs:update", json { { "n", 2 } });
    ASSERT_TRUE(host::deliver_channel(QStringLiteral("ui"), QString::fromStdString(first_document),
        7, json("for the last document"))
                    .ok());
    EXPECT_EQ(test::await_page(
                  ui, QStringLiteral("new Promise((r) => setTimeout(() => r(__heard), 300))")),
        json({ { "ok", json::array() } }));
}

TEST_F(Bridge, EvaluatedScriptsReportTheirErrors)
{
    host::WebView *ui = open(QStringLiteral("ui"), QStringLiteral("velok://app/index.html"));
    struct Case
    {
        const char *source;
        bool ok;
        const char *expect;
    };
    const Case cases[] = {
        { "1 + 1", true, "2" },
        { "undefined", true, "null" },
        { "({ a: [1, 'x'] })", true, R"({"a":[1,"x"]})" },
        { "throw new Error('broken')", false, "broken" },
        { "throw 'plain'", false, "plain" },
        { "nosuchname.x", false, "nosuchname is not defined" },
        { "1 +", false, "the script could not be parsed" },
        { "const a = 1; a + 2", true, "3" },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.source);
        auto slot = std::make_shared<std::optional<core::Result<json>>>();
        host::run_script(ui, QString::fromUtf8(c.source), QWebEngineScript::MainWorld,
            [slot](core::Result<json> v) { *slot = std::move(v); });
        ASSERT_TRUE(test::wait_until([&] { return slot->has_value(); }));
        const core::Result<json> &r = **slot;
        ASSERT_EQ(r.ok(), c.ok) << (r.ok() ? r->dump() : r.error());
        if (c.ok)
            EXPECT_EQ(r->dump(), c.expect);
        else
            EXPECT_EQ(r.error(), c.expect);
    }
}

// The program's own files load in its own pages only: a web page (and a sandboxed frame in
// it) gets none of them as an image, a script or a style.
TEST_F(Bridge, WebPagesGetNoneOfTheProgramsFiles)
{
    const QString tries = QStringLiteral(R"js((async () => {
  const load = (make) => new Promise((resolve) => {
    const el = make();
    el.onload = () => resolve('loaded');
    el.onerror = () => resolve('refused');
    document.body.append(el);
  });
  const img = (src) => load(() => Object.assign(document.createElement('img'), { src }));
  const out = {};
  out.img = await img('velok://app/icons/app.png');
  out.script = await load(() => Object.assign(document.createElement('script'), { src: 'velok://app/markdown.js' }));
  out.style = await load(() => Object.assign(document.createElement('link'), { rel: 'stylesheet', href: 'velok://app/theme.css' }));
  out.sandboxed = await new Promise((resolve) => {
    const frame = document.createElement('iframe');
    frame.sandbox = 'allow-scripts';
    frame.srcdoc = '<img src="velok://app/icons/app.png" onload="parent.postMessage(\'loaded\', \'*\')"' +
      ' onerror="parent.postMessage(\'refused\', \'*\')">';
    addEventListener('message', (e) => resolve(e.data), { once: true });
    // A page whose rules keep the frame's own handlers from running hears nothing.
    setTimeout(() => resolve('silent'), 3000);
    document.body.append(frame);
  });
  return out;
})())js");
    host::WebView *tab
        = open(QStringLiteral("tab-7"), QString::fromLatin1(s_server->url("/other")));
    const json theirs = test::await_page(tab, tries, QWebEngineScript::MainWorld);
    for (const char *kind : { "img", "script", "style", "sandboxed" })
        EXPECT_EQ(theirs["ok"][kind], "refused") << kind << ": " << theirs.dump();
    // The same files in one of the program's own pages.
    host::WebView *own
        = open(QStringLiteral("popup-test"), QStringLiteral("velok://app/popup.html"));
    const json mine = test::await_page(own, tries, QWebEngineScript::MainWorld);
    EXPECT_EQ(mine["ok"]["img"], "loaded") << mine.dump();
    EXPECT_EQ(mine["ok"]["script"], "loaded") << mine.dump();
    EXPECT_EQ(mine["ok"]["style"], "loaded") << mine.dump();
}

// A program page in a tab comes back whole when the user goes Back to it from a web page: the
// refusal of the program's files to web pages takes nothing from the program's own loads.
TEST_F(Bridge, BackFromAWebPageLoadsTheProgramsPageWhole)
{
    host::WebView *tab = open(QStringLiteral("tab-8"), QStringLiteral("velok://app/newtab.html"));
    const QString whole = QStringLiteral(
        "({ url: location.href, title: document.title, sheets: document.styleSheets.length })");
    const json first = test::await_page(tab, whole, QWebEngineScript::MainWorld);
    ASSERT_EQ(first["ok"]["url"], "velok://app/newtab.html") << first.dump();
    auto finished = std::make_shared<std::optional<bool>>();
    const auto c = QObject::connect(
        tab, &QWebEngineView::loadFinished, tab, [finished](bool ok) { *finished = ok; });
    tab->load(QUrl(QString::fromLatin1(s_server->url("/other"))));
    ASSERT_TRUE(test::wait_until([&] { return finished->has_value(); }, 20000));
    ASSERT_TRUE(**finished);
    finished->reset();
    tab->back();
    ASSERT_TRUE(test::wait_until([&] { return finished->has_value(); }, 20000));
    QObject::disconnect(c);
    EXPECT_TRUE(**finished);
    const json again = test::await_page(tab, whole, QWebEngineScript::MainWorld);
    EXPECT_EQ(again["ok"], first["ok"]) << again.dump();
}

// A load the user started that a server redirects to the program's own page reaches the
// scheme's handler as the program's own load would, naming no initiator, and is served there; a
// view of web pages refuses it itself. The studio panel's view is one.
TEST_F(Bridge, TheStudioPanelRefusesARedirectToTheProgramsPages)
{
    s_server->set_redirect("/to-app", "velok://app/popup.html");
    const QString redirecting = QString::fromLatin1(s_server->url("/to-app"));

    host::WebView *plain = open(QStringLiteral("plain-view"), redirecting);
    ASSERT_TRUE(test::wait_until([&] { return plain->url().scheme() == "velok"; }))
        << plain->url().toString().toStdString();
    EXPECT_EQ(plain->url().toString(), QStringLiteral("velok://app/popup.html"));

    const QString label = QLatin1String(studio::k_panel_label);
    if (s_app->webview(label)) {
        s_app->close_webview(label);
        test::wait_until([&] { return !s_app->webview(label); });
    }
    auto opts = studio::panel_view_options(
        QString::fromLatin1(s_server->url("")), "light", QRectF(0, 0, 400, 300));
    ASSERT_TRUE(opts) << opts.error();
    opts->url = QUrl();
    host::WebView *panel = s_app->add_child_webview(s_window, *opts);
    test::LogWatch log;
    navigate(panel, redirecting);
    EXPECT_TRUE(log.wait_for("studio-panel shows web pages: refused velok://app/popup.html"));
    EXPECT_NE(panel->url().scheme(), QStringLiteral("velok"));
    // Nor does a page in it get there by a link or a script.
    navigate(panel, QString::fromLatin1(s_server->url("/other")));
    test::await_page(panel, QStringLiteral("location.href = 'velok://app/popup.html', true"),
        QWebEngineScript::MainWorld);
    EXPECT_TRUE(log.wait_for("studio-panel shows web pages: refused velok://app/popup.html", 2));
    EXPECT_EQ(test::await_page(panel, QStringLiteral("location.href"), QWebEngineScript::MainWorld),
        json({ { "ok", s_server->url("/other").toStdString() } }));
}

TEST_F(Bridge, TabPageReachesOnlyItsGrantedCommands)
{
    host::WebView *tab = open(QStringLiteral("tab-1"), QString::fromLatin1(s_server->url("/page")));
    ASSERT_EQ(tab->bridge_world(), quint32(QWebEngineScript::ApplicationWorld));

    // The page's own world sees neither the interface nor the transport.
    EXPECT_EQ(test::await_page(tab, QStringLiteral("[typeof window.__VELOK__, typeof qt]"),
                  QWebEngineScript::MainWorld),
        json({ { "ok", { "undefined", "undefined" } } }));

    // Every command of the catalogue, and the host's, from the page's scripts.
    QStringList keys;
    for (const auto &c : kernel::catalogue())
        keys << QString::fromUtf8(c.name.data(), c.name.size());
    keys << QStringLiteral("plugin:event|listen") << QStringLiteral("plugin:window|minimize")
         << QStringLiteral("plugin:window|close") << QStringLiteral("plugin:dialog|message");
    const json results = test::await_page(tab,
        QStringLiteral("Promise.all(%1.map((c) => __VELOK__.invoke(c, {}).then("
                       "(v) => [c, 'ok', v], (e) => [c, 'err', e])))")
            .arg(QString::fromStdString(json(keys.join(',').toStdString()).dump())
                + QStringLiteral(".split(',')")));
    ASSERT_TRUE(results.contains("ok")) << results.dump();
    const std::set<std::string> granted = { "tab_open_link", "password_query", "password_offer",
        "password_submitted", "mic_state", "voice_audio", "voice_page_state" };
    std::size_t refused = 0;
    for (const json &r : results["ok"]) {
        const std::string cmd = r[0];
        SCOPED_TRACE(cmd);
        // The page audio command ignores a call without bytes and resolves all the same.
        if (cmd == "voice_audio") {
            EXPECT_EQ(r[1], "ok") << r;
            EXPECT_EQ(r[2], nullptr);
            continue;
        }
        ASSERT_EQ(r[1], "err"); // {} is no valid call of any other granted command
        if (granted.count(cmd)) {
            EXPECT_NE(r[2].get<std::string>().find("not allowed by ACL"), 0u) << r[2];
            EXPECT_EQ(r[2].get<std::string>().find("not allowed by ACL"), std::string::npos);
        } else {
            EXPECT_EQ(r[2], "Command " + cmd + " not allowed by ACL");
            ++refused;
        }
    }
    EXPECT_EQ(refused, 114u - 7u + 4u);

    // The granted ones do their work, judged by the page's address.
    const json opened = test::await_page(
        tab, QStringLiteral("__VELOK__.invoke('tab_open_link', { url: 'https://x.example/' })"));
    EXPECT_EQ(opened, json({ { "ok", { { "opened", "https://x.example/" } } } }));
    const json audio = test::await_page(
        tab, QStringLiteral("__VELOK__.invoke('voice_audio', new Float32Array([0.5, 1, -1, 2]))"));
    EXPECT_EQ(audio, json({ { "ok", nullptr } }));
    const auto calls = recorded();
    ASSERT_GE(calls.size(), 2u);
    EXPECT_EQ(calls[calls.size() - 2].url, QString::fromLatin1(s_server->url("/page")));
    EXPECT_EQ(calls[calls.size() - 2].label, QStringLiteral("tab-1"));
    EXPECT_EQ(calls.back().args, json({ { "size", 16 }, { "last", 0x40 } }));
}

// The bridge keeps its access answers for a page, so a grant added while the page runs, or a move
// of the view to an address the grant does not cover, must show in the very next call.
TEST_F(Bridge, AccessFollowsRunTimeGrantsAndTheViewsAddress)
{
    const QString page = QString::fromLatin1(s_server->url("/page"));
    const QString other = QString::fromLatin1(s_server->url("/other"));
    host::WebView *tab = open(QStringLiteral("tab-grant"), page);
    const std::string refusal = "Command mirelo_storage not allowed by ACL";
    const auto call = [&] {
        const json r = test::await_page(tab,
            QStringLiteral("__VELOK__.invoke('mirelo_storage', {}).then(() => 'ran', (e) => e)"));
        EXPECT_TRUE(r.contains("ok")) << r.dump();
        return r.value("ok", json()).get<std::string>();
    };

    EXPECT_EQ(call(), refusal);
    EXPECT_EQ(call(), refusal);
    context::Capability grant;
    grant.identifier = "test-grant";
    grant.remote_urls = { "http://127.0.0.1:*/page" };
    grant.webviews = { "tab-grant" };
    grant.permissions = { "allow-" + context::permission_suffix("mirelo_storage") };
    ASSERT_TRUE(host::add_capability(grant).ok());

    // Where the grant holds, the call gets past the check to the dispatcher, which has no body
    // bound for it in this test.
    struct Step
    {
        const QString *url;
        bool granted;
    };
    const Step steps[]
        = { { nullptr, true }, { &other, false }, { &page, true }, { &other, false } };
    for (const Step &step : steps) {
        if (step.url)
            navigate(tab, *step.url);
        SCOPED_TRACE(tab->url().toString().toStdString());
        for (int i = 0; i < 2; ++i)
            EXPECT_EQ(call(), step.granted ? "Command mirelo_storage not found" : refusal);
    }
}

TEST_F(Bridge, ThirdPartyFrameHasNoWayIn)
{
    host::WebView *tab = open(QStringLiteral("tab-2"), QString::fromLatin1(s_server->url("/page")));
    const std::size_t before = recorded().size();
    json report;
    ASSERT_TRUE(test::wait_until(
        [&] {
            report = test::await_page(
                tab, QStringLiteral("window.frameReport"), QWebEngineScript::MainWorld);
            return report.contains("ok") && report["ok"].is_string();
        },
        15000));
    const json r = json::parse(report["ok"].get<std::string>());
    EXPECT_EQ(r["velok"], "undefined");
    EXPECT_EQ(r["parent"], "blocked");
    // It found no channel to send a call on before it reported: none can be on its way.
    EXPECT_FALSE(r.contains("transport")) << r.dump();
    EXPECT_EQ(recorded().size(), before) << r.dump();
    std::cout << "frame sees: " << r.dump() << std::endl;
}

TEST_F(Bridge, CallRacingANavigationIsJudgedByItsOwnDocument)
{
    host::WebView *tab = open(QStringLiteral("tab-3"), QString::fromLatin1(s_server->url("/page")));
    const std::size_t before = recorded().size();
    const test::LogWatch log;
    const QString refused = QStringLiteral("call of tab_open_link from tab-3 refused");
    // Calls leave the first document while it navigates to another origin, which the grant
    // also covers.
    test::await_page(tab,
        QStringLiteral(
            "(() => { for (let i = 0; i < 50; i++)"
            " __VELOK__.invoke('tab_open_link', { url: location.origin }).catch(() => {});"
            " location.href = %1; return 0; })()")
            .arg(QString::fromStdString(
                json(QString::fromLatin1(s_server->url("/other", "localhost")).toStdString())
                    .dump())));
    test::wait_until([&] { return tab->url().host() == QStringLiteral("localhost"); }, 10000);
    // Each call has been decided: it ran, or it was refused.
    EXPECT_TRUE(test::wait_until([&] {
        return recorded().size() - before + std::size_t(log.count(refused)) == 50;
    })) << recorded().size() - before
        << " ran, " << log.count(refused) << " refused";
    const auto calls = recorded();
    for (std::size_t i = before; i < calls.size(); ++i) {
        // A body only ever sees the address of the document that sent the call.
        const QUrl seen(calls[i].url);
        EXPECT_EQ(QStringLiteral("http://%1:%2").arg(seen.host()).arg(seen.port()),
            QString::fromStdString(calls[i].args["url"].get<std::string>()));
    }
    std::cout << "calls that ran before the navigation: " << calls.size() - before << std::endl;

    // A request that claims another document's address is refused outright, even with the
    // bridge's key.
    host::Bridge *bridge = tab->findChild<host::Bridge *>();
    ASSERT_NE(bridge, nullptr);
    load_channel_client(tab, tab->bridge_world());
    const json request = { { "id", 1 }, { "cmd", "tab_open_link" }, { "doc", "stale" },
        { "key", bridge->key().toStdString() },
        { "url", QString::fromLatin1(s_server->url("/page")).toStdString() },
        { "args", { { "url", "stale" } } } };
    const std::size_t before_stale = recorded().size();
    const json stale = test::await_page(tab,
        QStringLiteral("new Promise((res) => {"
                       " new HandMadeChannel(qt.webChannelTransport, (ch) => {"
                       " const take = (t) => { if (!t) return; const m = JSON.parse(t);"
                       " if (m.doc === 'stale') res(m); };"
                       " ch.objects.velok.message.connect(take);"
                       " ch.objects.velok.invoke(%1, take); }); })")
            .arg(QString::fromStdString(json(request.dump()).dump())));
    ASSERT_TRUE(stale.contains("ok")) << stale.dump();
    EXPECT_EQ(stale["ok"]["id"], 1);
    EXPECT_EQ(stale["ok"]["err"], "Command tab_open_link not allowed by ACL");
    EXPECT_EQ(recorded().size(), before_stale);
}

TEST_F(Bridge, SettingsChangeFromTheUiIsSavedWithTheKeyOnlySealed)
{
    test::FakeProtectionScope fake;
    test::TempFolder t;
    for (const char *sub : { "secure", "settings" })
        QDir().mkpath(t.file(QStringLiteral("data/") + sub));
    settings::load_vault_key(t.file("data/secure"), t.file("vault.log"), {});
    s_state->settings
        = std::make_shared<core::Locked<settings::SettingsStore>>(settings::load_settings(
            t.file("data/settings/settings.json"), t.file("data/secure/llm-key")));
    settings::register_settings_commands();

    host::WebView *ui = open(QStringLiteral("ui"), QStringLiteral("velok://app/index.html"));
    const json view = test::await_page(ui,
        QStringLiteral("__VELOK__.invoke('settings_update', { patch: {"
                       " llmApiKey: 'sk-bridge-91e2c4', theme: 'dark', agentMaxSteps: 250 } })"));
    ASSERT_TRUE(view.contains("ok")) << view.dump();
    EXPECT_EQ(view["ok"]["theme"], "dark");
    EXPECT_EQ(view["ok"]["agentMaxSteps"], 100);
    EXPECT_EQ(view["ok"]["hasApiKey"], true);
    EXPECT_FALSE(view["ok"].contains("llmApiKey"));

    const json snap = test::await_page(ui, QStringLiteral("__VELOK__.invoke('get_state')"));
    EXPECT_EQ(snap["ok"]["settings"]["theme"], "dark");

    auto on_disk = settings::parse_settings(t.read("data/settings/settings.json").toStdString());
    ASSERT_TRUE(on_disk.ok());
    EXPECT_EQ(on_disk->theme, "dark");
    EXPECT_EQ(t.files_containing("data", "sk-bridge-91e2c4"), QStringList {});
    EXPECT_EQ(settings::read_sealed_text(t.file("data/secure/llm-key"), false),
        QStringLiteral("sk-bridge-91e2c4"));
    s_state->settings.reset();
}

// A call that answers at once carries its last message back as the call's own answer: what
// the command sent before it still reaches the page first, call after call. A command that
// turns a loop of its own (a dialog's, say) holds nothing back meanwhile: an event sent as its
// loop starts arrives long before the command's reply, not with it.
TEST_F(Bridge, MessagesOfACallKeepTheirOrderAndALoopInsideItHoldsNothingBack)
{
    kernel::bind_main_command(
        "downloads_folder", [](kernel::CommandContext &ctx, const json &) -> kernel::CommandResult {
            kernel::emit_event(ctx.label, "test:step", json("first"));
            kernel::emit_event(ctx.label, "test:step", json("second"));
            return json("folder");
        });
    kernel::bind_main_command(
        "downloads_clear", [](kernel::CommandContext &ctx, const json &) -> kernel::CommandResult {
            QEventLoop loop;
            QTimer::singleShot(0, &loop,
                [label = ctx.label] { kernel::emit_event(label, "test:step", json("during")); });
            QTimer::singleShot(1500, &loop, &QEventLoop::quit);
            loop.exec();
            return json("done");
        });
    host::WebView *ui = open(QStringLiteral("ui"), QStringLiteral("velok://app/index.html"));
    const json log = test::await_page(ui,
        QStringLiteral("(async () => { window.__log = []; window.__heard = 0;"
                       " await __VELOK__.event.listen('test:step', (e) => {"
                       " __log.push('event ' + e.payload); __heard = performance.now(); });"
                       " for (let i = 0; i < 3; i++)"
                       "   await Promise.all([__VELOK__.invoke('downloads_folder').then("
                       "     (v) => __log.push('reply ' + v)),"
                       "   __VELOK__.invoke('downloads_folder', { unused: 1 }).then("
                       "     (v) => __log.push('reply ' + v))]);"
                       " return __log; })()"));
    std::vector<std::string> expected;
    for (int i = 0; i < 6; ++i)
        expected.insert(expected.end(), { "event first", "event second", "reply folder" });
    EXPECT_EQ(log, json({ { "ok", expected } }));

    const json looped = test::await_page(ui,
        QStringLiteral("(async () => { __heard = 0;"
                       " const reply = await __VELOK__.invoke('downloads_clear');"
                       " return [reply, __log[__log.length - 1], performance.now() - __heard];"
                       " })()"));
    ASSERT_TRUE(looped.contains("ok")) << looped.dump();
    EXPECT_EQ(looped["ok"][0], "done");
    EXPECT_EQ(looped["ok"][1], "event during");
    // The loop ran 1.5 s after the event went out.
    EXPECT_GT(looped["ok"][2].get<double>(), 700) << looped.dump();
}

// Task replies reach the page in the order the runtime made them, each after the events its
// command sent first, whether a reply goes out inside its call or waits in the main thread's
// queue: with the usual short wait, and with one long enough that every reply that can be
// handed over is.
TEST_F(Bridge, TaskRepliesKeepTheOrderOfTheirWorkAndComeAfterTheirEvents)
{
    kernel::bind_task_command("agent_file_data",
        [](kernel::CommandContext ctx, json args) -> QCoro::Task<kernel::CommandResult> {
            const std::string name = args["name"];
            if (name.rfind("event", 0) == 0)
                kernel::emit_event(ctx.label, "test:step", json(name));
            if (name == "fail")
                co_return core::fail("refused: " + name);
            if (name == "throw")
                throw std::runtime_error("boom");
            co_return json(name);
        });
    host::WebView *ui = open(QStringLiteral("ui"), QStringLiteral("velok://app/index.html"));
    const QString calls = QStringLiteral(
        "(async () => { const first = !window.__log; window.__log = [];"
        " if (first) await __VELOK__.event.listen('test:step',"
        " (e) => __log.push('event ' + e.payload));"
        " await Promise.all(['event-a', 'event-b', 'c', 'd', 'fail', 'throw', 'event-e'].map("
        " (name) => __VELOK__.invoke('agent_file_data', { name, data: '' }).then("
        " (v) => __log.push('reply ' + v), (e) => __log.push('error ' + e))));"
        " return __log; })()");
    const json expected = { "event event-a", "reply event-a", "event event-b", "reply event-b",
        "reply c", "reply d", "error refused: fail", "error command agent_file_data failed: boom",
        "event event-e", "reply event-e" };
    for (const auto limit :
        { std::chrono::microseconds(50), std::chrono::microseconds(30000000) }) {
        SCOPED_TRACE(limit.count());
        host::Handoff::set_limit(limit);
        for (int round = 0; round < 3; ++round)
            EXPECT_EQ(test::await_page(ui, calls), json({ { "ok", expected } }));
    }
    host::Handoff::set_limit(std::chrono::microseconds(50));
}

// A task that holds the runtime leaves the main thread free and answers once let go; one that
// waits is answered when another call cancels it, after the event it sent on starting.
TEST_F(Bridge, SlowAndCancelledTasksAreAnsweredAfterTheirCallsReturned)
{
    auto release = std::make_shared<std::promise<void>>();
    std::shared_future<void> let_go = release->get_future().share();
    kernel::bind_task_command("session_delete",
        [let_go](kernel::CommandContext, json) -> QCoro::Task<kernel::CommandResult> {
            let_go.wait();
            co_return json("let go");
        });
    auto cancel = std::make_shared<QPromise<void>>();
    cancel->start();
    QFuture<void> cancelled = cancel->future();
    kernel::bind_task_command("session_save",
        [cancelled](kernel::CommandContext ctx, json) -> QCoro::Task<kernel::CommandResult> {
            kernel::emit_event(ctx.label, "test:step", json("waiting"));
            co_await cancelled;
            co_return core::fail("cancelled");
        });
    kernel::bind_task_command(
        "llm_abort", [cancel](kernel::CommandContext, json) -> QCoro::Task<kernel::CommandResult> {
            cancel->finish();
            co_return json("cancelling");
        });
    host::WebView *ui = open(QStringLiteral("ui"), QStringLiteral("velok://app/index.html"));
    EXPECT_EQ(test::await_page(ui,
                  QStringLiteral("(async () => { window.__log = [];"
                                 " await __VELOK__.event.listen('test:step',"
                                 " (e) => __log.push('event ' + e.payload));"
                                 " window.__note = (name) => [(v) => __log.push(name + ' ' + v),"
                                 " (e) => __log.push(name + ' error ' + e)];"
                                 " window.__slow = __VELOK__.invoke('session_delete', { id: 's' })"
                                 ".then(...__note('slow'));"
                                 " window.__waiting = __VELOK__.invoke('session_save',"
                                 " { session: {} }).then(...__note('waiting'));"
                                 " return true; })()")),
        json({ { "ok", true } }));
    // The runtime is held: the main thread still answers the page, and the task has not.
    EXPECT_EQ(test::await_page(ui,
                  QStringLiteral("__VELOK__.event.emit('test:step', 'main').then(() => __log)")),
        json({ { "ok", { "event main" } } }));
    release->set_value();
    const json log = test::await_page(ui,
        QStringLiteral(
            "Promise.all([__slow, __waiting,"
            " __VELOK__.invoke('llm_abort', { requestId: 'r' }).then(...__note('cancel'))])"
            ".then(() => __log)"));
    ASSERT_TRUE(log.contains("ok")) << log.dump();
    ASSERT_EQ(log["ok"].size(), 5u) << log.dump();
    EXPECT_EQ(json(std::vector<json>(log["ok"].begin(), log["ok"].begin() + 3)),
        json({ "event main", "slow let go", "event waiting" }))
        << log.dump();
    // The cancelling call and the cancelled one end together; either may answer first.
    const std::set<std::string> last { log["ok"][3].get<std::string>(),
        log["ok"][4].get<std::string>() };
    EXPECT_EQ(last, (std::set<std::string> { "waiting error cancelled", "cancel cancelling" }));
}
