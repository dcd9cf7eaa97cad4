// Saved logins in the real engine: a login form served from loopback, the page script in the
// tab, the commands behind the bridge and the announcement on the next page load.
#include <QApplication>
#include <QDir>
#include <QTest>
#include <QWebEngineView>

#include <gtest/gtest.h>
#include <map>

#include "context/assets.h"
#include "context/authority.h"
#include "core/locked.h"
#include "fakes/static_http_server.h"
#include "host/access.h"
#include "host/app_host.h"
#include "host/runtime.h"
#include "host/scheme.h"
#include "host/script.h"
#include "host/webview.h"
#include "host/window.h"
#include "kernel/app_state.h"
#include "kernel/catalogue.h"
#include "kernel/command.h"
#include "kernel/dispatcher.h"
#include "kernel/events.h"
#include "settings/fake_protection.h"
#include "settings/password_commands.h"
#include "settings/password_store.h"
#include "settings/vault.h"
#include "shell/setup.h"
#include "support/log_watch.h"
#include "support/task_command.h"
#include "support/temp_folder.h"
#include "tabs/tab_commands.h"
#include "tabs/tab_engine.h"
#include "tabs/tab_table.h"

namespace velok::settings {
namespace {

using kernel::CommandResult;
using test::StaticHttpServer;
using test::wait_until;

// The own scheme must exist before the application object does; so must the engine's flags.
// A name of its own for the loopback server: a plain http site that is not the machine's own
// address, reached without leaving the machine.
const bool g_scheme = [] {
    host::register_app_scheme();
    qputenv("QTWEBENGINE_CHROMIUM_FLAGS",
        qgetenv("QTWEBENGINE_CHROMIUM_FLAGS")
            + " --host-resolver-rules=\"MAP velok-site.test 127.0.0.1\"");
    return true;
}();

// The frame of another origin reports what its fields hold, and submits its own form when the
// page asks it to.
const char *k_login = R"(<!doctype html><title>Login</title>
<form id="f" action="/welcome" method="post">
  <input id="user" type="text" name="u">
  <input id="pass" type="password" name="p">
  <button id="go">Enter</button>
</form>
<iframe id="frame" src="FRAME" width="300" height="200"></iframe>
<script>
window.frameReport = null;
addEventListener('message', (e) => { window.frameReport = e.data; });
</script>)";

const char *k_frame = R"(<!doctype html><title>Frame</title>
<form action="/frame-done" method="post">
  <input id="user" type="text"><input id="pass" type="password"><button id="go">Sign in</button>
</form>
<script>
setInterval(() => parent.postMessage({ user: user.value, pass: pass.value }, '*'), 100);
addEventListener('message', (e) => {
  if (e.data !== 'submit') return;
  user.value = 'mallory';
  pass.value = 'frame-secret';
  go.click();
});
</script>)";

// A single-page form: the sign-in button is no submit button, and the form goes away.
const char *k_spa = R"(<!doctype html><title>App</title>
<div id="box"><input id="user" type="email"><input id="pass" type="password"></div>
<span role="button" id="go">Log in</span>
<script>
go.addEventListener('click', () => setTimeout(() => box.remove(), 300));
</script>)";

const char *k_welcome = "<!doctype html><title>Welcome</title><p>in</p>";

// The user name above the password, as most sign-in pages stack them.
const char *k_stacked = R"(<!doctype html><title>Sign in</title><style>body{margin:40px}
input,button{display:block;width:260px;height:28px;margin:8px 0}</style>
<h1>Sign in</h1>
<form action="/welcome" method="post">
  <input id="user" type="text" name="u">
  <input id="pass" type="password" name="p">
  <button id="go">Anmelden</button>
</form>)";

// Login fields the user cannot see or reach, each on a page of its own; STYLE and the markup
// around the two fields differ.
const char *k_trap = R"(<!doctype html><title>Trap</title><style>body{margin:0} STYLE</style>
<p style="position:relative;z-index:1">Nothing to see here.</p>
BEFORE<input id="user" type="text"><input id="pass" type="password">AFTER)";

struct Trap
{
    const char *name;
    const char *style;
    const char *before = "";
    const char *after = "";
};

const Trap k_traps[] = {
    { "tiny and nearly transparent", "input{width:2px;height:2px;opacity:.01;border:0;padding:0}" },
    { "inside a faded box", "", "<div style=\"opacity:.01\">", "</div>" },
    { "faded by a filter", "input{filter:opacity(5%)}" },
    { "far off the page", "input{position:absolute;left:-5000px;top:-5000px}" },
    { "under another element",
        "input{position:absolute;left:0;top:0} "
        "#lid{position:absolute;left:0;top:0;width:600px;height:200px;background:#fff;z-index:5}",
        "<div id=\"lid\"></div>" },
    { "clipped away", "input{clip-path:inset(50%)}" },
    { "inert", "", "<div inert>", "</div>" },
};

StaticHttpServer::Response html(const char *body)
{
    return { 200, "text/html; charset=utf-8", body };
}

class PasswordEngine : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        host::Runtime::instance().start();
        ASSERT_TRUE(shell::install_command_authority().ok());
        ASSERT_TRUE(host::add_capability(context::pages_capability()).ok());

        s_fake = new test::FakeProtectionScope;
        s_folder = new test::TempFolder;
        QDir().mkpath(s_folder->file("secure"));
        load_vault_key(s_folder->file("secure"), s_folder->file("vault.log"), {});

        s_app = new host::AppHost(context::AssetTable::embedded());
        s_state = new kernel::AppState;
        s_state->tabs = std::make_shared<tabs::Tabs>();
        s_state->passwords = load_passwords(s_folder->file("secure/passwords.json"));
        s_app->manage(s_state);
        auto *main = s_app->create_window({ QStringLiteral("main"), QStringLiteral("test"),
            QSize(1200, 800), QSize(400, 300), false });
        main->show();
        tabs::register_tabs_commands();
        register_password_commands();
        kernel::install_dispatcher(*s_app);
        // After the dispatcher, which routes events to the web views: the UI is not here.
        kernel::set_event_sink([](const QString &label, std::string_view event, const json &p) {
            if (label == QLatin1String("ui") && event == "password:offer")
                s_offers.lock()->push_back(p);
        });

        // Two servers: two origins of the same host, and "localhost" a third one.
        for (StaticHttpServer **server : { &s_site, &s_other }) {
            *server = new StaticHttpServer;
            const QByteArray frame
                = "http://localhost:" + QByteArray::number((*server)->port()) + "/frame";
            (*server)->set("/login", html(QByteArray(k_login).replace("FRAME", frame)));
            (*server)->set("/frame", html(k_frame));
            (*server)->set("/frame-done", html(k_welcome));
            (*server)->set("/welcome", html(k_welcome));
            (*server)->set("/app", html(k_spa));
        }
        s_stack = new StaticHttpServer;
        s_stack->set("/login", html(k_stacked));
        s_stack->set("/welcome", html(k_welcome));
        // A site of its own, with no other login saved for it.
        s_trap = new StaticHttpServer;
        s_trap->set("/login",
            html(QByteArray(k_login).replace("FRAME", s_trap->url("/welcome", "localhost"))));
        s_trap->set("/welcome", html(k_welcome));
        for (std::size_t i = 0; i < std::size(k_traps); ++i)
            s_trap->set("/trap" + QByteArray::number(int(i)),
                html(QByteArray(k_trap)
                         .replace("STYLE", k_traps[i].style)
                         .replace("BEFORE", k_traps[i].before)
                         .replace("AFTER", k_traps[i].after)));
    }
    static void TearDownTestSuite()
    {
        kernel::set_event_sink({});
        delete s_app;
        s_app = nullptr;
        host::Runtime::instance().stop();
        delete s_folder;
        delete s_fake;
    }

    static CommandResult run(const char *name, json args, QString label = QStringLiteral("ui"))
    {
        return test::run_task_command(*s_app, *s_state, name, std::move(args), label);
    }
    // A script's value in the tab's page (its own world, as the page sees itself); a string
    // comes back as JSON text and is read as such.
    static json eval(tabs::TabId id, const std::string &script)
    {
        const CommandResult r = run("tab_eval", { { "id", id }, { "script", script } });
        return r.ok() ? *r : json("!" + r.error());
    }

    static tabs::TabId open(const QByteArray &url)
    {
        auto r = tabs::tab_ops(*s_app).create_tab(QString::fromUtf8(url), true, std::nullopt);
        EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error());
        return r.ok() ? *r : 0;
    }
    static bool loaded(tabs::TabId id, const QByteArray &url)
    {
        auto t = tabs::tabs_state(*s_app).table.lock();
        auto it = t->tabs.find(id);
        return it != t->tabs.end() && !it->second.loading
            && it->second.url == QString::fromUtf8(url);
    }
    static void navigate(tabs::TabId id, const QByteArray &url)
    {
        ASSERT_TRUE(run(
            "tab_navigate", { { "id", id }, { "url", url.toStdString() }, { "resolve", false } })
                        .ok());
        ASSERT_TRUE(wait_until([&] { return loaded(id, url); }));
    }
    // Types a login into the page's form and presses its button.
    static void sign_in(tabs::TabId id, const char *user, const char *password)
    {
        const std::string script = std::string("user.value = '") + user + "'; pass.value = '"
            + password + "'; go.click(); 1";
        ASSERT_EQ(eval(id, script), json(1));
    }
    static std::vector<json> offers() { return s_offers.get(); }
    static void save_login(const std::string &origin, const char *user, const char *password)
    {
        s_state->passwords->pending.set(
            PendingOffer { origin, user, password, std::chrono::steady_clock::now(), 79, true });
        ASSERT_EQ(*run("password_decide", { { "action", "save" }, { "username", nullptr } }),
            json("Пароль сохранён"));
    }
    static QWidget *input_of(tabs::TabId id)
    {
        auto t = tabs::tabs_state(*s_app).table.lock();
        QWebEngineView *v = tabs::engine_view(t->tabs.at(id).webview);
        return v->focusProxy() ? v->focusProxy() : v;
    }
    // The centre of an element of the page, in the view's coordinates.
    static QPoint centre_of(tabs::TabId id, const char *selector)
    {
        const json r = eval(id,
            std::string("JSON.stringify((() => { const r = document.querySelector('") + selector
                + "').getBoundingClientRect(); return [r.left + r.width / 2, r.top + r.height / "
                  "2]; })())");
        if (!r.is_array())
            return {};
        return QPoint(int(r[0].get<double>()), int(r[1].get<double>()));
    }
    static bool pending_recorded() { return s_state->passwords->pending.get().has_value(); }
    // How often the tab's login script has looked at the page's fields with the saved logins at
    // hand and decided whether to fill them, read in its own world; -1 when unread.
    static int looks(tabs::TabId id)
    {
        host::WebView *view = nullptr;
        {
            auto t = tabs::tabs_state(*s_app).table.lock();
            view = dynamic_cast<host::WebView *>(tabs::engine_view(t->tabs.at(id).webview));
        }
        if (!view)
            return -1;
        auto r = std::make_shared<std::optional<core::Result<json>>>();
        host::run_script(view,
            QStringLiteral("window.__velokPasswords ? window.__velokPasswords.looks : -1"),
            view->bridge_world(), [r](core::Result<json> x) { *r = std::move(x); });
        wait_until([&] { return r->has_value(); });
        return r->has_value() && r->value().ok() && r->value()->is_number_integer()
            ? r->value()->get<int>()
            : -1;
    }
    // The report of the login page's frame, sent after the page's own script has looked at its
    // fields with its logins at hand.
    static json frame_report_after_look(tabs::TabId id)
    {
        if (!wait_until([&] { return looks(id) >= 1; }))
            return "the page's script never looked";
        if (eval(id, "window.frameReport = null; 1") != json(1))
            return "no page";
        wait_until([&] { return eval(id, "window.frameReport").is_object(); }, 10000);
        return eval(id, "window.frameReport");
    }
    static json listed() { return *run("password_list", json::object()); }
    static std::string origin(StaticHttpServer *server)
    {
        return "http://127.0.0.1:" + std::to_string(server->port());
    }

    static inline test::FakeProtectionScope *s_fake = nullptr;
    static inline test::TempFolder *s_folder = nullptr;
    static inline host::AppHost *s_app = nullptr;
    static inline kernel::AppState *s_state = nullptr;
    static inline StaticHttpServer *s_site = nullptr;
    static inline StaticHttpServer *s_other = nullptr;
    static inline StaticHttpServer *s_trap = nullptr;
    static inline StaticHttpServer *s_stack = nullptr;
    static inline core::Locked<std::vector<json>> s_offers;
};

TEST_F(PasswordEngine, SubmittedLoginIsOfferedSavedAndFilledOnTheNextLoad)
{
    s_offers.lock()->clear();
    const QByteArray login = s_site->url("/login");
    const tabs::TabId id = open(login);
    ASSERT_TRUE(wait_until([&] { return loaded(id, login); }));
    // Nothing saved yet: the form stays empty, and the page's own world holds nothing of ours.
    EXPECT_EQ(eval(id,
                  "[user.value, pass.value, typeof window.__VELOK__, "
                  "typeof window.__velokPasswords]"),
        json({ "", "", "undefined", "undefined" }));

    sign_in(id, "  alice ", "s3cret");
    ASSERT_TRUE(wait_until([&] { return !offers().empty(); }, 15000));
    EXPECT_TRUE(loaded(id, s_site->url("/welcome")));
    const json offer = offers().back();
    EXPECT_EQ(offer,
        json({ { "tab", id }, { "origin", origin(s_site) }, { "host", "127.0.0.1" },
            { "username", "alice" }, { "length", 6 }, { "update", false } }))
        << offer.dump();
    EXPECT_EQ(*run("password_pending", json::object()), offer);

    ASSERT_EQ(*run("password_decide", { { "action", "save" }, { "username", "alice" } }),
        json("Пароль сохранён"));
    EXPECT_EQ(*run("password_pending", json::object()), json(nullptr));
    const json list = listed();
    ASSERT_EQ(list["entries"].size(), 1u) << list.dump();
    EXPECT_EQ(list["entries"][0]["origin"], origin(s_site));
    EXPECT_EQ(list["entries"][0]["username"], "alice");
    // Sealed on disk, the password nowhere in the clear.
    EXPECT_TRUE(s_folder->files_containing("", "s3cret").isEmpty());
    EXPECT_TRUE(s_folder->exists("secure/passwords.json"));

    // The next page of the form fills both fields by itself, once.
    navigate(id, login);
    ASSERT_TRUE(wait_until(
        [&] { return eval(id, "JSON.stringify(pass.value)") == json("s3cret"); }, 10000));
    EXPECT_EQ(eval(id, "JSON.stringify(user.value)"), json("alice"));
    // The frame of another origin has no script of ours: it stays empty while its parent fills.
    EXPECT_EQ(frame_report_after_look(id), json({ { "pass", "" }, { "user", "" } }));
    // Cleared on the same page, the fields are not filled again when the script looks anew.
    const int looked = looks(id);
    ASSERT_EQ(eval(id,
                  "user.value = ''; pass.value = ''; document.body.append("
                  "document.createElement('p')); 1"),
        json(1));
    ASSERT_TRUE(wait_until([&] { return looks(id) > looked; }));
    EXPECT_EQ(eval(id, "JSON.stringify(pass.value)"), json(""));

    // The same login sent again changes nothing: no offer.
    const std::size_t before = offers().size();
    const test::LogWatch log;
    sign_in(id, "alice", "s3cret");
    ASSERT_TRUE(wait_until([&] { return loaded(id, s_site->url("/welcome")); }));
    EXPECT_TRUE(log.wait_for(QStringLiteral("no offer to save the login for")));
    EXPECT_EQ(offers().size(), before);
    EXPECT_FALSE(pending_recorded());
}

TEST_F(PasswordEngine, FrameOfAnotherOriginIsNeitherFilledNorHeard)
{
    // A login saved for the frame's own origin does not reach it either: pages get logins only
    // in their main frame.
    const QByteArray frame_origin = "http://localhost:" + QByteArray::number(s_site->port());
    s_state->passwords->pending.set(PendingOffer { frame_origin.toStdString(), "eve", "frame-saved",
        std::chrono::steady_clock::now(), 77, true });
    ASSERT_EQ(*run("password_decide", { { "action", "save" }, { "username", nullptr } }),
        json("Пароль сохранён"));

    s_offers.lock()->clear();
    const QByteArray login = s_site->url("/login");
    const tabs::TabId id = open(login);
    ASSERT_TRUE(wait_until([&] { return loaded(id, login); }));
    EXPECT_EQ(frame_report_after_look(id), json({ { "pass", "" }, { "user", "" } }));

    // A login sent inside the frame is not reported: the pending command, run once the frame's
    // form has reached its server, comes after any offer the frame could have sent first.
    ASSERT_EQ(eval(id, "frame.contentWindow.postMessage('submit', '*'); 1"), json(1));
    ASSERT_TRUE(wait_until([&] { return s_site->count("/frame-done") > 0; }, 10000));
    EXPECT_EQ(*run("password_pending", json::object()), json(nullptr));
    EXPECT_FALSE(pending_recorded());
    EXPECT_TRUE(offers().empty());
}

TEST_F(PasswordEngine, NeverForThisSiteIsHonoured)
{
    s_offers.lock()->clear();
    const QByteArray login = s_other->url("/login");
    const tabs::TabId id = open(login);
    ASSERT_TRUE(wait_until([&] { return loaded(id, login); }));
    sign_in(id, "bob", "first");
    ASSERT_TRUE(wait_until([&] { return !offers().empty(); }, 15000));
    EXPECT_EQ(offers().back()["origin"], origin(s_other));
    ASSERT_EQ(*run("password_decide", { { "action", "never" }, { "username", "bob" } }), json(""));
    EXPECT_EQ(listed()["never"], json::array({ origin(s_other) }));

    navigate(id, login);
    {
        const test::LogWatch log;
        sign_in(id, "bob", "second");
        ASSERT_TRUE(wait_until([&] { return loaded(id, s_other->url("/welcome")); }));
        EXPECT_TRUE(log.wait_for(QStringLiteral("no offer to save the login for")));
    }
    EXPECT_EQ(offers().size(), 1u);
    EXPECT_FALSE(pending_recorded());
    const json list = listed();
    for (const json &e : list["entries"])
        EXPECT_NE(e["origin"], origin(s_other)) << "nothing saved for the site";

    // Taken off the list in the pane, the site is asked again.
    ASSERT_TRUE(run("password_delete", { { "id", nullptr }, { "never", origin(s_other) } }).ok());
    navigate(id, login);
    sign_in(id, "bob", "third");
    ASSERT_TRUE(wait_until([&] { return offers().size() == 2; }, 15000));
    ASSERT_EQ(
        *run("password_decide", { { "action", "dismiss" }, { "username", "bob" } }), json(""));
}

TEST_F(PasswordEngine, FormThatGoesAwayWithoutALoadIsOfferedFromThePage)
{
    s_offers.lock()->clear();
    const QByteArray app = s_other->url("/app");
    const tabs::TabId id = open(app);
    ASSERT_TRUE(wait_until([&] { return loaded(id, app); }));
    sign_in(id, "carol@example.org", "spa-pass");
    // The button is no submit button of a form, but its text says "Log in"; the form leaves
    // the page 300 ms later and the page script announces the login itself.
    ASSERT_TRUE(wait_until([&] { return !offers().empty(); }, 5000));
    EXPECT_EQ(offers().back()["username"], "carol@example.org");
    EXPECT_EQ(offers().back()["tab"], id);
    EXPECT_TRUE(loaded(id, app)) << "no page load was needed";
    ASSERT_EQ(
        *run("password_decide", { { "action", "dismiss" }, { "username", nullptr } }), json(""));
}

TEST_F(PasswordEngine, LoginGoesOnlyIntoFieldsTheUserCanSeeAndReach)
{
    save_login(origin(s_trap), "trapped", "trap-secret");
    // In background tabs, with nobody touching them, as a page of the site would set it up.
    std::vector<std::pair<const char *, tabs::TabId>> opened;
    for (std::size_t i = 0; i < std::size(k_traps); ++i) {
        const QByteArray url = s_trap->url("/trap" + QByteArray::number(int(i)));
        auto r = tabs::tab_ops(*s_app).create_tab(QString::fromUtf8(url), false, std::nullopt);
        ASSERT_TRUE(r.ok());
        opened.emplace_back(k_traps[i].name, *r);
        ASSERT_TRUE(wait_until([&] { return loaded(*r, url); })) << k_traps[i].name;
    }
    for (const auto &[name, id] : opened) {
        // Once the script has looked at the fields with the login at hand.
        const tabs::TabId tab = id;
        EXPECT_TRUE(wait_until([&] { return looks(tab) >= 1; })) << name;
        EXPECT_EQ(eval(id, "JSON.stringify([user.value, pass.value])"), json({ "", "" })) << name;
    }
    // The same form where the user sees it is filled.
    const QByteArray plain = s_trap->url("/login");
    const tabs::TabId id = open(plain);
    ASSERT_TRUE(wait_until([&] { return loaded(id, plain); }));
    EXPECT_TRUE(wait_until(
        [&] { return eval(id, "JSON.stringify(pass.value)") == json("trap-secret"); }, 10000));
}

TEST_F(PasswordEngine, PlainHttpSiteIsFilledOnlyWhenTheUserPicksTheLogin)
{
    const QByteArray url = s_site->url("/login", "velok-site.test");
    const std::string site = "http://velok-site.test:" + std::to_string(s_site->port());
    save_login(site, "walter", "plain-http-secret");
    const tabs::TabId id = open(url);
    ASSERT_TRUE(wait_until([&] { return loaded(id, url); }));
    ASSERT_TRUE(wait_until([&] { return tabs::tabs_state(*s_app).table.lock()->shown == id; }));
    ASSERT_TRUE(wait_until([&] { return looks(id) >= 1; }));
    EXPECT_EQ(eval(id, "JSON.stringify([user.value, pass.value])"), json({ "", "" }));
    // A page can focus the field itself once it has the keyboard; the menu that opens fills
    // nothing on its own.
    host::HostWindow *main = s_app->window(QStringLiteral("main"));
    main->activateWindow();
    ASSERT_TRUE(wait_until([main] { return QApplication::activeWindow() == main; }));
    input_of(id)->setFocus(Qt::OtherFocusReason);
    ASSERT_TRUE(wait_until([&] { return eval(id, "document.hasFocus()") == json(true); }));
    ASSERT_EQ(eval(id, "pass.focus(); 1"), json(1));
    ASSERT_TRUE(wait_until(
        [&] { return eval(id, "!!document.querySelector('velok-logins')") == json(true); }));
    EXPECT_EQ(eval(id, "JSON.stringify(pass.value)"), json(""));
    ASSERT_EQ(eval(id, "user.focus(); 1"), json(1));

    // The user clicks into the field and picks the login from the menu.
    QTest::mouseClick(input_of(id), Qt::LeftButton, {}, centre_of(id, "#pass"));
    // The user field's menu is still there until the click has moved the focus: wait for the
    // one below the password field.
    ASSERT_TRUE(wait_until([&] {
        return eval(id,
                   "(() => { const m = document.querySelector('velok-logins');"
                   " return document.activeElement === pass && !!m && m.getBoundingClientRect().top"
                   " === Math.round(pass.getBoundingClientRect().bottom + 4); })()")
            == json(true);
    }));
    EXPECT_EQ(eval(id, "JSON.stringify(pass.value)"), json(""));
    // Below the menu's heading, inside its first login.
    const json top = eval(
        id, "JSON.stringify(document.querySelector('velok-logins').getBoundingClientRect().top)");
    ASSERT_TRUE(top.is_number()) << top.dump();
    const QPoint item(centre_of(id, "velok-logins").x(), int(top.get<double>()) + 40);
    QTest::mouseClick(input_of(id), Qt::LeftButton, {}, item);
    EXPECT_TRUE(wait_until(
        [&] { return eval(id, "JSON.stringify(pass.value)") == json("plain-http-secret"); }));
    EXPECT_EQ(eval(id, "JSON.stringify(user.value)"), json("walter"));
}

// One login saved and filled on the page's load; the user clicks the user name, types another
// one, clicks the password field and types a new password, then presses Enter. The menu of
// saved logins hides neither field nor eats the click, the filled password goes with the old
// name, and the new pair is what the page sends and what is offered for saving.
TEST_F(PasswordEngine, ANewNameTypedOverAFilledLoginGoesOutWithTheNewPasswordOnly)
{
    save_login(origin(s_stack), "alice", "old-secret");
    s_offers.lock()->clear();
    const QByteArray url = s_stack->url("/login");
    const tabs::TabId id = open(url);
    ASSERT_TRUE(wait_until([&] { return loaded(id, url); }));
    ASSERT_TRUE(wait_until([&] { return tabs::tabs_state(*s_app).table.lock()->shown == id; }));
    ASSERT_TRUE(wait_until(
        [&] {
            return eval(id, "JSON.stringify([user.value, pass.value])")
                == json({ "alice", "old-secret" });
        },
        10000));
    host::HostWindow *main = s_app->window(QStringLiteral("main"));
    main->activateWindow();
    ASSERT_TRUE(wait_until([main] { return QApplication::activeWindow() == main; }));
    input_of(id)->setFocus(Qt::OtherFocusReason);
    ASSERT_TRUE(wait_until([&] { return eval(id, "document.hasFocus()") == json(true); }));

    // The menu of the user field opens where it covers none of the form's fields.
    QTest::mouseClick(input_of(id), Qt::LeftButton, {}, centre_of(id, "#user"));
    // The open menu, once `field` has the focus, clear of every field and button of the form.
    const auto menu_clear = [&](const char *field) {
        return eval(id,
                   std::string("(() => { const m = document.querySelector('velok-logins');"
                               " if (!m || document.activeElement !== ")
                       + field
                       + ") return false; const a = m.getBoundingClientRect();"
                         " return a.width > 0 && [user, pass, go].every((f) => { const b ="
                         " f.getBoundingClientRect(); return a.right <= b.left ||"
                         " b.right <= a.left || a.bottom <= b.top || b.bottom <= a.top; });"
                         " })()")
            == json(true);
    };
    ASSERT_TRUE(wait_until([&] { return menu_clear("user"); })) << eval(
        id, "JSON.stringify(document.querySelector('velok-logins')?.getBoundingClientRect())")
                                                                       .dump();

    // A new name typed by hand: the old password goes from its field, and so does the menu.
    QTest::keyClick(input_of(id), Qt::Key_A, Qt::ControlModifier);
    QTest::keyClicks(input_of(id), QStringLiteral("bob"));
    ASSERT_TRUE(wait_until([&] {
        return eval(id, "JSON.stringify([user.value, pass.value])") == json({ "bob", "" });
    })) << eval(id, "JSON.stringify([user.value, pass.value])").dump();
    EXPECT_TRUE(wait_until(
        [&] { return eval(id, "!document.querySelector('velok-logins')") == json(true); }));

    // The click on the password field reaches it, and so do the keys.
    QTest::mouseClick(input_of(id), Qt::LeftButton, {}, centre_of(id, "#pass"));
    ASSERT_TRUE(
        wait_until([&] { return eval(id, "document.activeElement === pass") == json(true); }));
    EXPECT_TRUE(wait_until([&] { return menu_clear("pass"); }));
    QTest::keyClicks(input_of(id), QStringLiteral("new-secret"));
    ASSERT_TRUE(
        wait_until([&] { return eval(id, "JSON.stringify(pass.value)") == json("new-secret"); }));
    QTest::keyClick(input_of(id), Qt::Key_Return);
    ASSERT_TRUE(wait_until([&] { return !offers().empty(); }, 15000));
    EXPECT_TRUE(loaded(id, s_stack->url("/welcome")));
    const json offer = offers().back();
    EXPECT_EQ(offer["username"], "bob");
    EXPECT_EQ(offer["length"], 10);
    EXPECT_EQ(offer["update"], false);
    ASSERT_EQ(*run("password_decide", { { "action", "save" }, { "username", "bob" } }),
        json("Пароль сохранён"));
    // Both logins kept, each with its own password.
    std::map<std::string, json> kept;
    const json list = listed();
    for (const json &e : list["entries"])
        if (e["origin"] == origin(s_stack))
            kept[e["username"].get<std::string>()] = *run("password_reveal", { { "id", e["id"] } });
    EXPECT_EQ(
        kept, (std::map<std::string, json> { { "alice", "old-secret" }, { "bob", "new-secret" } }))
        << list.dump();
}

// Runs alone in its own process: the private flag is the whole process's and stays set.
TEST_F(PasswordEngine, PrivateWindowTakesNoOffersButStillFills)
{
    kernel::set_private_mode();
    s_state->passwords->pending.set(PendingOffer {
        origin(s_site), "dave", "kept", std::chrono::steady_clock::now(), 78, true });
    ASSERT_EQ(*run("password_decide", { { "action", "save" }, { "username", nullptr } }),
        json("Пароль сохранён"));

    s_offers.lock()->clear();
    const QByteArray login = s_site->url("/login");
    const tabs::TabId id = open(login);
    ASSERT_TRUE(wait_until([&] { return loaded(id, login); }));
    ASSERT_TRUE(
        wait_until([&] { return eval(id, "JSON.stringify(pass.value)") == json("kept"); }, 10000));
    const test::LogWatch log;
    sign_in(id, "dave", "changed");
    ASSERT_TRUE(wait_until([&] { return loaded(id, s_site->url("/welcome")); }));
    EXPECT_TRUE(log.wait_for(QStringLiteral("no offer to save the login for")));
    EXPECT_TRUE(offers().empty());
    EXPECT_FALSE(pending_recorded());
}

} // namespace
} // namespace velok::settings
