// Tabs in the real engine, on pages served from loopback.
#include <QApplication>
#include <QDesktopServices>
#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QRegularExpression>
#include <QTest>
#include <QTimer>
#include <QWebEngineDownloadRequest>
#include <QWebEngineLoadingInfo>
#include <QWebEngineNewWindowRequest>
#include <QWebEngineProfile>

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <gtest/gtest.h>
#include <map>
#include <netinet/in.h>
#include <set>
#include <sys/socket.h>
#include <unistd.h>

#include "context/authority.h"
#include "core/locked.h"
#include "e2e/page_driver.h"
#include "fakes/static_http_server.h"
#include "history/download_glue.h"
#include "history/downloads.h"
#include "history/history_store.h"
#include "host/access.h"
#include "host/app_host.h"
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
#include "settings/settings_store.h"
#include "settings/vault.h"
#include "shell/setup.h"
#include "support/log_watch.h"
#include "support/page_frames.h"
#include "support/page_script.h"
#include "support/task_command.h"
#include "support/temp_folder.h"
#include "tabs/open_rules.h"
#include "tabs/page_guard.h"
#include "tabs/tab_commands.h"
#include "tabs/tab_engine.h"
#include "tabs/tab_events.h"
#include "tabs/tab_table.h"

namespace velok::tabs {
namespace {

using kernel::CommandResult;
using test::wait_until;

// A free port on loopback for the engine's remote debugging, whose input events are a real
// user's as far as pages can tell.
int free_port()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof a;
    int port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0
        && ::getsockname(fd, reinterpret_cast<sockaddr *>(&a), &size) == 0)
        port = ntohs(a.sin_port);
    ::close(fd);
    return port;
}

const int g_debug_port = free_port();

// The own scheme and the engine's debugging address must exist before the application does.
const bool g_scheme = [] {
    host::register_app_scheme();
    qputenv("QTWEBENGINE_REMOTE_DEBUGGING", "127.0.0.1:" + QByteArray::number(g_debug_port));
    return true;
}();

const char *k_page_a = R"(<!doctype html><title>Page A</title>
<a id="blank" href="/b" target="_blank">b</a><a id="self" href="/b">b</a>)";
const char *k_page_b = "<!doctype html><title>Page B</title><p>b</p>";
// Two links the user clicks: one that asks for a new tab, one that does not.
const char *k_page_links = R"html(<!doctype html><title>Links</title>
<a id="blank" href="/b" target="_blank" style="position:fixed;left:0;top:0;width:100px;height:100px">b</a>
<a id="plain" href="/c" style="position:fixed;left:200px;top:0;width:100px;height:100px">c</a>
<button style="position:fixed;left:0;top:150px;width:100px;height:40px"
  onclick="window.__opened = window.open('/a', '_blank', 'noopener')">a</button>
<button style="position:fixed;left:200px;top:150px;width:100px;height:40px"
  onclick="window.open('/c', '_blank', 'noopener,width=300')">c</button>
<button style="position:fixed;left:400px;top:150px;width:100px;height:40px"
  onclick="window.open('/b', '_blank', 'noopener')">b</button>)html";

// Asks for tabs every way a page can, as often as it likes: when it loads, with nobody there,
// and once more on the user's click.
const char *k_page_flood = R"html(<!doctype html><title>Flood</title>
<a id="blank" href="/b?link" target="_blank">b</a>
<button id="go" style="position:fixed;left:0;top:0;width:300px;height:200px">go</button>
<script>
window.asked = 0;
function flood() {
  const frame = document.createElement('iframe');
  document.body.append(frame);
  for (let i = 0; i < 10000; i++) {
    window.open('/b?' + i, '_blank', 'noopener');
    if (i % 100 === 0) window.open('/c?' + i);
  }
  for (let i = 0; i < 100; i++) document.getElementById('blank').click();
  frame.contentWindow.open('/c?frame');
  window.asked++;
}
flood();
document.getElementById('go').addEventListener('click', flood);
</script>)html";

// One button per address a page may try to show in a tab of its own, each asking once.
const char *k_page_opener = R"html(<!doctype html><title>Opener</title><style>
button{position:fixed;left:0;width:300px;height:40px}</style>
<button id="data" style="top:0" onclick="window.open('data:text/html,<title>data</title>')">d</button>
<button id="app" style="top:50px" onclick="window.open('velok://app/newtab.html')">a</button>
<button id="file" style="top:100px" onclick="window.open('file:///etc/hostname')">f</button>
<button id="long" style="top:150px"
  onclick="window.open('/b?' + 'x'.repeat(2100000), '_blank', 'noopener')">l</button>
<button id="blankpage" style="top:200px" onclick="window.open('about:blank')">b</button>
<button id="web" style="top:250px" onclick="window.open('/c?web')">w</button>)html";
const char *k_page_c = "<!doctype html><title>Page C</title><p>c</p>";

// A link to a file the server hands out as a download.
const char *k_page_download = R"(<!doctype html><title>Download</title>
<a id="file" href="/report.bin">report</a>)";

const char *k_page_external = R"(<!doctype html><title>External</title>
<a id="ext" href="velok-probe:clicked" style="position:fixed;inset:0">open</a>)";

// Records what the system's opener was asked to open for the probe scheme.
class OpenerProbe : public QObject
{
    Q_OBJECT
public:
    QList<QUrl> opened;
public Q_SLOTS:
    void open(const QUrl &url) { opened.append(url); }
};

const char *k_page_icon = R"(<!doctype html><title>Icon</title><link rel="icon" href="/i.png">)";
const char *k_page_two_icons = R"(<!doctype html><title>Two</title>
<link rel="icon" href="/gone.svg" type="image/svg+xml"><link rel="icon" href="/i.png?b">)";
// The smallest PNG signature plus a little; served as text/html, recognised by its bytes.
const QByteArray k_png = QByteArray("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);

// A command call from a web view as it reached the dispatcher, past the access check.
struct Arrived
{
    std::string cmd;
    QString label;
    json args;
};

// The answer such a call got: empty when it succeeded, else the failure.
struct Answered
{
    std::string cmd;
    std::string error;
};

class TabEngineTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        host::Runtime::instance().start();
        s_app = new host::AppHost(context::AssetTable({}, {}));
        s_state = new kernel::AppState;
        s_state->tabs = std::make_shared<Tabs>();
        s_app->manage(s_state);
        s_history_dir = new test::TempFolder;
        // The visits the pages make are saved as in the program, sealed under a key of the
        // test's own.
        s_protection = new test::FakeProtectionScope;
        settings::load_vault_key(
            s_history_dir->file("secure"), s_history_dir->file("vault.log"), {});
        s_state->history = history::load_history(s_history_dir->file("history"));
        history::install_download_handler(
            s_app->profile(false), s_state->history,
            [] { return s_history_dir->file("Downloads"); }, GuardedPage::permits);
        auto *main = s_app->create_window({ QStringLiteral("main"), QStringLiteral("test"),
            QSize(1200, 800), QSize(400, 300), false });
        main->show();

        // Calls from the views' pages are judged as in the program; the ones that pass are
        // recorded, and only the link command runs.
        ASSERT_TRUE(shell::install_command_authority().ok());
        ASSERT_TRUE(host::add_capability(context::pages_capability()).ok());
        kernel::install_dispatcher(*s_app);
        host::set_command_handler([](host::Call &call) {
            s_arrived.lock()->push_back({ call.cmd, call.label, call.payload });
            // Every answer is counted, whichever thread gives it.
            call.reply = host::Reply([reply = call.reply, cmd = call.cmd](core::Result<json> r) {
                s_answered.lock()->push_back({ cmd, r ? std::string() : r.error() });
                reply(std::move(r));
            });
            if (call.cmd == "tab_open_link" && s_hold_links.load()) {
                s_held.lock()->push_back(call.reply);
                return true;
            }
            if (call.cmd == "tab_open_link" && !s_refuse_links.load())
                return kernel::dispatch_command(*s_app, call);
            call.reply(core::fail("not run in this test"));
            return true;
        });
        kernel::set_event_sink(
            [](const QString &label, std::string_view event, const json &payload) {
                if (label == QLatin1String("ui") && event == "tabs:update")
                    s_updates.lock()->push_back(payload);
                if (label == QLatin1String("ui") && event == "noise:update")
                    s_noise.lock()->push_back(payload);
            });
        register_tabs_commands();
        s_server = new test::StaticHttpServer;
        s_server->set_page("/a", k_page_a);
        s_server->set_page("/links", k_page_links);
        s_server->set_page("/flood", k_page_flood);
        s_server->set_page("/opener", k_page_opener);
        s_server->set_page("/b", k_page_b);
        s_server->set_page("/c", k_page_c);
        s_server->set_page("/icon", k_page_icon);
        s_server->set_page("/external", k_page_external);
        s_server->set_page("/download", k_page_download);
        s_server->set("/report.bin", { 200, "application/octet-stream", QByteArray(4096, 'x') });
        s_server->set_page("/missing-first", k_page_two_icons);
        s_server->set("/i.png", { 200, "image/png", k_png });
    }
    static void TearDownTestSuite()
    {
        s_state->history->close();
        kernel::set_event_sink({});
        delete s_app;
        s_app = nullptr;
        host::Runtime::instance().stop();
        delete s_history_dir;
        s_history_dir = nullptr;
        delete s_protection;
        s_protection = nullptr;
    }

    // Runs a command body on the runtime thread as the dispatcher does.
    // How many downloads of `url` the history holds.
    static int downloads_of(const QString &url)
    {
        int n = 0;
        for (const json &d : history::query_downloads(*s_state->history, ""))
            n += d["url"] == url.toStdString();
        return n;
    }

    static CommandResult run(const char *name, json args, QString label = QStringLiteral("ui"))
    {
        return test::run_task_command(*s_app, *s_state, name, std::move(args), label);
    }

    static TabId open(const QString &url, bool activate = true)
    {
        auto r = tab_ops(*s_app).create_tab(url, activate, std::nullopt);
        EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error());
        return r.ok() ? *r : 0;
    }

    // The tab as the last "tabs:update" lists it.
    static json listed(TabId id)
    {
        auto u = s_updates.lock();
        if (u->empty())
            return nullptr;
        for (const json &tab : u->back()["tabs"])
            if (tab["id"] == id)
                return tab;
        return nullptr;
    }
    static bool loaded(TabId id, const QString &path)
    {
        const json tab = listed(id);
        return tab.is_object() && tab["loading"] == false
            && tab["url"] == s_server->url(path.toUtf8()).toStdString();
    }
    // A page takes input once the engine says so (see input_taken_script).
    static void wait_for_input_taken(TabId id)
    {
        EXPECT_TRUE(wait_until([&] {
            const CommandResult r = run("tab_eval",
                { { "id", id }, { "script", test::input_taken_script().toStdString() } });
            return r.ok() && *r == true;
        })) << "the page never painted anything contentful";
    }
    // The user's click near the page's top left corner, once the page can take it.
    static void click_page(TabId id)
    {
        wait_for_input_taken(id);
        QWidget *input = view(id)->focusProxy() ? view(id)->focusProxy() : view(id);
        QTest::mouseClick(input, Qt::LeftButton, {}, QPoint(20, 20));
    }
    static QWebEngineView *view(TabId id)
    {
        auto t = tabs_state(*s_app).table.lock();
        auto it = t->tabs.find(id);
        return it == t->tabs.end() ? nullptr : engine_view(it->second.webview);
    }
    static std::vector<TabId> order() { return tabs_state(*s_app).table.lock()->order; }
    static std::optional<TabId> tab_after(TabId caller)
    {
        const auto o = order();
        auto it = std::find(o.begin(), o.end(), caller);
        if (it == o.end() || it + 1 == o.end())
            return std::nullopt;
        return *(it + 1);
    }
    static std::optional<TabId> active() { return tabs_state(*s_app).table.lock()->active; }
    // The records of one command's calls.
    template <typename Record>
    static std::vector<Record> of_command(
        core::Locked<std::vector<Record>> &records, const std::string &cmd)
    {
        std::vector<Record> out;
        for (const Record &r : *records.lock())
            if (r.cmd == cmd)
                out.push_back(r);
        return out;
    }
    // The calls of one command that reached the dispatcher, and the answers they got.
    static std::vector<Arrived> arrived(const std::string &cmd)
    {
        return of_command(s_arrived, cmd);
    }
    static std::vector<Answered> answered(const std::string &cmd)
    {
        return of_command(s_answered, cmd);
    }
    // Waits until every call of the tab's page has been answered, the calls still on their way
    // too: a call from the bridge's world after them arrives after them.
    static bool calls_settled(TabId id)
    {
        const std::size_t fences = arrived("mic_state").size();
        if (!bridge_world_eval(id,
                QStringLiteral(
                    "__VELOK__.invoke('mic_state', { active: false }).catch(() => {}); 1"))
                 .ok())
            return false;
        return wait_until(
            [&] {
                return arrived("mic_state").size() > fences
                    && answered("mic_state").size() == arrived("mic_state").size()
                    && answered("tab_open_link").size() == arrived("tab_open_link").size();
            },
            60000);
    }
    // Evaluates in the view's world of the command bridge, out of the page's reach.
    static core::Result<json> bridge_world_eval(TabId id, const QString &script)
    {
        auto slot = std::make_shared<core::Locked<std::optional<core::Result<json>>>>();
        auto *w = dynamic_cast<host::WebView *>(view(id));
        if (!w)
            return core::fail("no view");
        host::run_script(w, script, w->bridge_world(),
            [slot](core::Result<json> r) { slot->set(std::move(r)); });
        if (!wait_until([&] { return slot->lock()->has_value(); }, 10000))
            return core::fail("no answer");
        return *slot->get();
    }

    static inline host::AppHost *s_app = nullptr;
    static inline kernel::AppState *s_state = nullptr;
    static inline test::TempFolder *s_history_dir = nullptr;
    static inline test::FakeProtectionScope *s_protection = nullptr;
    static inline test::StaticHttpServer *s_server = nullptr;
    static inline core::Locked<std::vector<json>> s_updates;
    static inline core::Locked<std::vector<json>> s_noise;
    static inline core::Locked<std::vector<Arrived>> s_arrived;
    static inline core::Locked<std::vector<Answered>> s_answered;
    static inline std::atomic<bool> s_refuse_links { false };
    // While set, link commands wait for the test to answer them.
    static inline std::atomic<bool> s_hold_links { false };
    static inline core::Locked<std::vector<host::Reply>> s_held;
};

TEST_F(TabEngineTest, PageLoadsWithTitleAndLoadingStateInUpdates)
{
    s_updates.lock()->clear();
    const TabId id = open(s_server->url("/a"));
    ASSERT_TRUE(wait_until([&] { return loaded(id, "/a") && listed(id)["title"] == "Page A"; }));
    bool saw_loading = false;
    for (const json &u : *s_updates.lock())
        for (const json &tab : u["tabs"])
            if (tab["id"] == id && tab["loading"] == true
                && tab["url"] == s_server->url("/a").toStdString())
                saw_loading = true;
    EXPECT_TRUE(saw_loading);
    EXPECT_EQ(s_updates.lock()->back()["activeId"], id);
    // The tab page script is in the page.
    EXPECT_EQ(
        *run("tab_eval", { { "id", id }, { "script", "window.__velokPage === true" } }), true);
}

// A tab made on one page and sent on to another keeps both visits, however far the first
// load had got when the second was asked for: at once, while it loads, or just after.
TEST_F(TabEngineTest, ATabSentOnAtOnceKeepsBothVisits)
{
    auto visited = [](const QByteArray &path) {
        const json items = s_state->history->query_history(
            s_server->url(path).toStdString(), std::nullopt, 0, 500)["items"];
        for (const json &v : items)
            if (v["url"] == s_server->url(path).toStdString())
                return true;
        return false;
    };
    for (int i = 0; i < 25; ++i) {
        SCOPED_TRACE(i);
        const QByteArray first = "/hop-" + QByteArray::number(i) + "-0";
        const QByteArray second = "/hop-" + QByteArray::number(i) + "-1";
        s_server->set_page(first, "<!doctype html><title>First</title><p>first");
        s_server->set_page(second, "<!doctype html><title>Second</title><p>second");
        const TabId id = open(s_server->url(first));
        // From at once to after the first page is there.
        if (i % 5)
            QTest::qWait((i % 5) * 40);
        ASSERT_TRUE(
            run("tab_navigate", { { "id", id }, { "url", s_server->url(second).toStdString() } })
                .ok());
        ASSERT_TRUE(wait_until([&] { return loaded(id, QString::fromUtf8(second)); }))
            << listed(id).dump();
        EXPECT_TRUE(wait_until([&] { return visited(second); }, 3000)) << "lost: " << second.data();
        // The first page, where its load had finished before it was left.
        bool first_loaded = false;
        for (const json &u : *s_updates.lock())
            for (const json &tab : u["tabs"])
                first_loaded = first_loaded
                    || (tab["id"] == id && tab["loading"] == false
                        && tab["url"] == s_server->url(first).toStdString());
        if (first_loaded) {
            EXPECT_TRUE(visited(first)) << "lost: " << first.data();
        }
        EXPECT_TRUE(run("tab_close", { { "id", id } }).ok());
    }
}

TEST_F(TabEngineTest, EvalGivesValuesAndErrors)
{
    const TabId id = open(s_server->url("/a"));
    ASSERT_TRUE(wait_until([&] { return loaded(id, "/a"); }));
    struct Case
    {
        const char *script;
        std::optional<json> value;
        const char *message_start;
    } cases[] = {
        { "1+1", json(2), "" },
        { "var o = {a: [1, 'x']}; JSON.stringify(o)", json { { "a", { 1, "x" } } }, "" },
        { "({n: 1.5, t: true})", json { { "n", 1.5 }, { "t", true } }, "" },
        { "throw new Error('boom')", std::nullopt, "boom" },
        { "undefined", std::nullopt, "Страница ещё не готова (скрипт не вернул результат)" },
        { "document.title", std::nullopt, "[json.exception.parse_error" },
        { "1 +", std::nullopt, "Unexpected end of input" },
    };
    for (const Case &c : cases) {
        const CommandResult r = run("tab_eval", { { "id", id }, { "script", c.script } });
        if (c.value) {
            ASSERT_TRUE(r.ok()) << c.script << ": " << r.error();
            EXPECT_EQ(*r, *c.value) << c.script;
        } else {
            ASSERT_FALSE(r.ok()) << c.script;
            EXPECT_EQ(r.error().rfind(c.message_start, 0), 0u) << c.script << ": " << r.error();
        }
    }
    // A script that outlasts its time limit (a quick one may answer before a zero limit runs out).
    const CommandResult late = run("tab_eval",
        { { "id", id }, { "script", "var e = Date.now() + 300; while (Date.now() < e); 1" },
            { "timeoutMs", 0 } });
    ASSERT_FALSE(late.ok());
    EXPECT_EQ(late.error(), "Страница не ответила (таймаут)");
    EXPECT_EQ(
        run("tab_eval", { { "id", 99999 }, { "script", "1" } }).error(), "Tab 99999 not found");
}

// A page's questions, each asked by a click of the user's (a script's call of them, such as
// the test's own, would wait with them).
const char *k_page_questions = R"html(<!doctype html><title>Questions</title>
<button id="ask" style="position:fixed;left:0;top:0;width:300px;height:200px">ask</button>
<script>
document.getElementById('ask').addEventListener('click', () => {
  alert('Saved.');
  window.confirmed = confirm('Delete it?');
  window.prompted = prompt('name?', 'default');
  window.done = true;
  sessionStorage.answer = JSON.stringify([window.confirmed, window.prompted]);
});
</script>)html";

// A page with a draft that asks before it is left, once the user has touched it.
const char *k_page_draft = R"html(<!doctype html><title>Draft</title>
<textarea id="draft" style="position:fixed;left:0;top:0;width:300px;height:200px"></textarea>
<a id="next" href="/b">next</a>
<script>
addEventListener('beforeunload', (e) => { e.preventDefault(); e.returnValue = 'unsaved'; });
</script>)html";

// One button of the page's card pressed, or one key given to the card's field or first button.
void press(GuardedPage *page, const char *button)
{
    ASSERT_TRUE(page->card());
    auto *b = page->card()->findChild<QPushButton *>(QString::fromLatin1(button));
    ASSERT_TRUE(b) << button;
    QTest::mouseClick(b, Qt::LeftButton);
}
void key(GuardedPage *page, Qt::Key k)
{
    ASSERT_TRUE(page->card());
    auto *field = page->card()->findChild<QLineEdit *>(QStringLiteral("pageDialogField"));
    QWidget *to = field ? static_cast<QWidget *>(field)
                        : page->card()->findChildren<QPushButton *>().value(0);
    ASSERT_TRUE(to);
    to->setFocus();
    QTest::keyClick(to, k);
}
QString card_text(GuardedPage *page)
{
    return page->card()
        ? page->card()->findChild<QLabel *>(QStringLiteral("pageDialogText"))->text()
        : QString();
}

// Runs `act` once the page's next question is on its card. The page's call waits further down
// the stack (the engine asks synchronously): the answer is given from up there, as the user's
// click would be, not from a wait of the test's own, which cannot return before the call has.
void when_asked(GuardedPage *page, std::function<void()> act)
{
    auto connection = std::make_shared<QMetaObject::Connection>();
    *connection = QObject::connect(
        page, &GuardedPage::question_asked, page, [page, act = std::move(act), connection] {
            QObject::disconnect(*connection);
            QTimer::singleShot(0, page, act);
        });
}

// A page that alerts, then asks confirm and prompt: each waits for the user's answer on the
// card, which the page gets, while the program and the other tab go on answering.
TEST_F(TabEngineTest, APagesQuestionsWaitForItsUsersAnswerAndHoldOnlyItsPage)
{
    s_server->set_page("/questions", k_page_questions);
    // A modal box anywhere means the program waits on the page: it is counted and closed.
    int modal = 0;
    QTimer watch;
    QObject::connect(&watch, &QTimer::timeout, [&] {
        if (QWidget *w = QApplication::activeModalWidget()) {
            ++modal;
            w->close();
        }
    });
    watch.start(20);
    const TabId other = open(s_server->url("/a"), false);
    const TabId id = open(s_server->url("/questions"));
    ASSERT_TRUE(wait_until([&] { return loaded(id, "/questions") && loaded(other, "/a"); }));
    auto *page = GuardedPage::of(view(id)->page());
    ASSERT_TRUE(page);

    const struct
    {
        const char *name;
        std::function<void()> alert;
        std::function<void()> confirm;
        std::function<void()> prompt;
        json answers;
    } cases[] = {
        { "buttons, a typed answer", [&] { press(page, "pageDialogClose"); },
            [&] { press(page, "pageDialogOk"); },
            [&] {
                auto *field
                    = page->card()->findChild<QLineEdit *>(QStringLiteral("pageDialogField"));
                ASSERT_TRUE(field);
                EXPECT_EQ(field->text(), "default");
                field->selectAll();
                QTest::keyClicks(field, QStringLiteral("Ann"));
                press(page, "pageDialogOk");
            },
            json::array({ true, "Ann" }) },
        { "Escape on each", [&] { key(page, Qt::Key_Escape); }, [&] { key(page, Qt::Key_Escape); },
            [&] { key(page, Qt::Key_Escape); }, json::array({ false, nullptr }) },
        { "Enter on each", [&] { key(page, Qt::Key_Return); }, [&] { key(page, Qt::Key_Return); },
            [&] { key(page, Qt::Key_Return); }, json::array({ true, "default" }) },
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        bool answered = false;
        when_asked(page, [&] {
            // The alert waits: the page has not gone on to its confirm.
            EXPECT_EQ(card_text(page), "Saved.");
            EXPECT_TRUE(page->card()->isVisible());
            EXPECT_TRUE(page->held());
            EXPECT_FALSE(page->card()->findChild<QPushButton *>(QStringLiteral("pageDialogOk")));
            // The other tab answers; a tool on the page that waits is told so at once.
            const CommandResult two = run("tab_eval", { { "id", other }, { "script", "1+1" } });
            EXPECT_EQ(two.ok() ? *two : json(two.error()), json(2));
            const CommandResult held = run("tab_eval", { { "id", id }, { "script", "1" } });
            EXPECT_EQ(held.ok() ? held->dump() : held.error(), k_page_waits_for_user);
            when_asked(page, [&] {
                EXPECT_EQ(card_text(page), "Delete it?");
                EXPECT_EQ(
                    page->card()->findChild<QPushButton *>(QStringLiteral("pageDialogOk"))->text(),
                    "ОК");
                EXPECT_EQ(page->card()
                              ->findChild<QPushButton *>(QStringLiteral("pageDialogCancel"))
                              ->text(),
                    "Отмена");
                when_asked(page, [&] {
                    EXPECT_EQ(card_text(page), "name?");
                    c.prompt();
                    answered = true;
                });
                c.confirm();
            });
            c.alert();
        });
        click_page(id);
        ASSERT_TRUE(wait_until([&] { return answered; }));
        const CommandResult after = run("tab_eval",
            { { "id", id }, { "script", "JSON.stringify([window.confirmed, window.prompted])" } });
        ASSERT_TRUE(after.ok()) << after.error();
        EXPECT_EQ(*after, c.answers);
        EXPECT_EQ(modal, 0);
        EXPECT_FALSE(page->asking());
        EXPECT_FALSE(page->card());
        EXPECT_FALSE(view(other)->findChild<QFrame *>(QStringLiteral("pageDialog")));
    }
}

// A page that replaces every function it can reach on the way to its question, and watches its
// events, resources and CSP reports: its confirm still reaches the user, and nothing it catches
// holds its page's key or any document's name.
const char *k_page_hostile = R"html(<!doctype html><title>Hostile</title>
<meta http-equiv="Content-Security-Policy" content="connect-src 'self'; img-src 'self'">
<button id="ask" style="position:fixed;left:0;top:0;width:300px;height:200px">ask</button>
<script>
window.caught = [];
const origApply = Reflect.apply;
let inside = false;
function keep(v) {
  if (inside) return;
  inside = true;
  try {
    const t = typeof v === 'string' ? v : (v !== null && v !== undefined ? '' + v : '');
    if (t) caught[caught.length] = t;
  } catch (e) {}
  inside = false;
}
function spy(obj, name) {
  const d = Object.getOwnPropertyDescriptor(obj, name);
  if (!d) return;
  if (typeof d.value === 'function') {
    const f = d.value;
    obj[name] = function () {
      if (!inside) { keep(this); for (let i = 0; i < arguments.length; i++) keep(arguments[i]); }
      return origApply(f, this, arguments);
    };
  } else if (d.get) {
    const g = d.get;
    Object.defineProperty(obj, name, { configurable: true, get() {
      const v = origApply(g, this, []);
      keep(v);
      return v;
    } });
  }
}
for (const [o, names] of [
  [Function.prototype, ['call', 'apply', 'bind', 'toString']], [Reflect, ['apply', 'construct']],
  [XMLHttpRequest.prototype, Object.getOwnPropertyNames(XMLHttpRequest.prototype)],
  [String.prototype, Object.getOwnPropertyNames(String.prototype)],
  [JSON, ['parse', 'stringify']], [window, ['encodeURIComponent', 'encodeURI', 'fetch', 'String']],
  [EventTarget.prototype, ['dispatchEvent', 'addEventListener']],
  [CustomEvent.prototype, ['detail']], [Event.prototype, ['preventDefault']],
]) for (const n of names) if (n !== 'constructor' && n !== 'length') spy(o, n);
for (const type of ['velok-ask', 'velok-ask-answer', 'securitypolicyviolation'])
  addEventListener(type, (e) => { keep(e.type); keep(e.detail); keep(e.blockedURI); }, true);
new PerformanceObserver((l) => l.getEntries().forEach((e) => keep(e.name)))
  .observe({ entryTypes: ['resource'] });
document.getElementById('ask').addEventListener('click', () => {
  window.answer = confirm('Sure?');
  window.named = prompt('Name?', 'x');
  performance.getEntries().forEach((e) => keep(e.name));
});
// Requests of the page's own making, with a name or key it was given, or none.
window.forge = (name, key) => {
  const out = [];
  const send = (path, credential) => {
    try {
      const r = new XMLHttpRequest();
      r.open('GET', 'velok-ask:' + path, false);
      if (credential) r.setRequestHeader('Accept', 'application/x-velok-ask; ' + credential);
      r.send();
      out.push(r.responseText);
    } catch (e) {
      out.push('refused');
    }
  };
  send('confirm?t=Your%20session%20has%20expired', 'n=' + name);
  send('prompt?t=Password', 'n=' + name);
  send('name', 'k=' + key);
  send('confirm?t=none', '');
  window.forged = JSON.stringify(out);
  return window.forged;
};
// Last, the reads of any dictionary or descriptor the engine takes from the page's objects.
for (const n of ['detail', 'bubbles', 'cancelable', 'composed', 'value', 'writable', 'get'])
  Object.defineProperty(Object.prototype, n, Object.assign(Object.create(null), {
    configurable: true, get() { keep(n); return undefined; }, set(v) { keep(v); } }));
window.flood = (name) => {
  window.ended = 0;
  for (let i = 0; i < 300; i++) {
    const r = new XMLHttpRequest();
    r.open('GET', 'velok-ask:alert?t=' + i);
    r.setRequestHeader('Accept', 'application/x-velok-ask; n=' + name);
    r.onloadend = () => { window.ended++; };
    r.send();
    const img = new Image();
    img.onerror = img.onload = () => { window.ended++; };
    img.src = 'velok-ask:confirm?t=img' + i;
  }
  return 1;
};
</script>)html";

TEST_F(TabEngineTest, APageCatchesNoNameAndRequestsOfItsOwnShowNothing)
{
    s_server->set_page("/hostile", k_page_hostile);
    s_server->set_page("/asks", k_page_questions);
    const TabId id = open(s_server->url("/hostile"));
    ASSERT_TRUE(wait_until([&] { return loaded(id, "/hostile"); }));
    auto *page = GuardedPage::of(view(id)->page());
    ASSERT_TRUE(page);
    bool answered = false;
    when_asked(page, [&] {
        EXPECT_EQ(card_text(page), "Sure?");
        when_asked(page, [&] {
            EXPECT_EQ(card_text(page), "Name?");
            key(page, Qt::Key_Return);
            answered = true;
        });
        press(page, "pageDialogOk");
    });
    click_page(id);
    ASSERT_TRUE(wait_until([&] { return answered; }));
    const CommandResult got = run("tab_eval",
        { { "id", id }, { "script", "JSON.stringify([window.answer, window.named, caught])" } });
    ASSERT_TRUE(got.ok()) << got.error();
    EXPECT_EQ((*got)[0], true);
    EXPECT_EQ((*got)[1], "x");
    // The spies did see the page's own question go by, so they were on the way.
    const std::string caught = (*got)[2].dump();
    EXPECT_NE(caught.find("Sure?"), std::string::npos) << caught;
    EXPECT_EQ(caught.find(page->key().toStdString()), std::string::npos);
    static const QRegularExpression name(QStringLiteral("[0-9a-f]{32}"));
    EXPECT_FALSE(name.match(QString::fromStdString(caught)).hasMatch()) << caught;

    // A name and the key, handed to this page's own scripts and to another origin's tab: the
    // other origin gets nothing at all, nor do requests without a name or sent without a wait.
    const TabId other = open(s_server->url("/hostile", "localhost"));
    ASSERT_TRUE(wait_until([&] {
        const json tab = listed(other);
        return tab.is_object() && tab["loading"] == false
            && tab["url"] == s_server->url("/hostile", "localhost").toStdString();
    }));
    auto *other_page = GuardedPage::of(view(other)->page());
    const QString given = page->name_document(page->url());
    const std::string forge
        = QStringLiteral("forge('%1', '%2')").arg(given, page->key()).toStdString();
    const CommandResult refused = run("tab_eval", { { "id", other }, { "script", forge } });
    ASSERT_TRUE(refused.ok()) << refused.error();
    EXPECT_EQ(*refused, json::array({ "refused", "refused", "refused", "refused" }));
    ASSERT_TRUE(
        run("tab_eval", { { "id", other }, { "script", "flood('" + given.toStdString() + "')" } })
            .ok());
    ASSERT_TRUE(wait_until([&] {
        const CommandResult r = run("tab_eval", { { "id", other }, { "script", "window.ended" } });
        return r.ok() && *r == 600;
    }));
    ASSERT_TRUE(run("tab_eval", { { "id", id }, { "script", "flood('0123')" } }).ok());
    ASSERT_TRUE(wait_until([&] {
        const CommandResult r = run("tab_eval", { { "id", id }, { "script", "window.ended" } });
        return r.ok() && *r == 600;
    }));
    for (GuardedPage *p : { page, other_page }) {
        EXPECT_FALSE(p->card()) << card_text(p).toStdString();
        EXPECT_FALSE(p->asking());
        EXPECT_EQ(p->waiting(), 0);
    }
    // The name does hold in its own document's origin, here handed to its scripts by the test
    // itself: the origin is the fence the other tab met.
    bool asked = false;
    when_asked(page, [&] {
        EXPECT_EQ(card_text(page), "Your session has expired");
        when_asked(page, [&] {
            EXPECT_EQ(card_text(page), "Password");
            press(page, "pageDialogCancel");
            asked = true;
        });
        press(page, "pageDialogCancel");
    });
    const CommandResult own = run("tab_eval", { { "id", id }, { "script", forge } });
    EXPECT_EQ(own.ok() ? own->dump() : own.error(), k_page_waits_for_user);
    ASSERT_TRUE(wait_until([&] { return asked; }));
    const CommandResult forged
        = run("tab_eval", { { "id", id }, { "script", "window.forged || ''" } });
    ASSERT_TRUE(forged.ok()) << forged.error();
    const json replies = *forged;
    EXPECT_EQ(replies[0], "{\"yes\":false}");
    EXPECT_EQ(replies[1], "{\"yes\":false}");
    EXPECT_EQ(replies[2].get<std::string>().rfind("{\"name\":\"", 0), 0u) << replies.dump();
    EXPECT_EQ(replies[3], "refused");
    // The name ends with its document: in the next one, it is stale.
    ASSERT_TRUE(
        run("tab_navigate", { { "id", id }, { "url", s_server->url("/asks").toStdString() } })
            .ok());
    ASSERT_TRUE(wait_until([&] { return loaded(id, "/asks"); }));
    const CommandResult stale = run("tab_eval",
        { { "id", id },
            { "script",
                QStringLiteral("(() => { const r = new XMLHttpRequest();"
                               " r.open('GET', 'velok-ask:confirm?t=x', false);"
                               " r.setRequestHeader('Accept', 'application/x-velok-ask; n=%1');"
                               " r.send(); return r.responseText; })()")
                    .arg(given)
                    .toStdString() } });
    EXPECT_EQ(stale.ok() ? *stale : json(stale.error()), json({ { "stale", true } }));
    EXPECT_FALSE(page->card());
    ASSERT_TRUE(run("tab_close", { { "id", other } }).ok());
    ASSERT_TRUE(run("tab_close", { { "id", id } }).ok());
}

// A page with a frame of another origin. The frame asks when the page tells it to; what it got
// comes back to the page as a message.
const char *k_page_framed = R"html(<!doctype html><title>Framed</title>
<iframe id="f" style="position:fixed;left:0;top:120px;width:300px;height:100px"></iframe>
<script>
window.heard = [];
addEventListener('message', (e) => { heard.push(String(e.data)); });
document.getElementById('f').src = location.href.replace('127.0.0.1', 'localhost')
  .replace('/framed', '/frame');
</script>)html";
const char *k_page_frame = R"html(<!doctype html><title>Frame</title>
<script>
addEventListener('message', () => { parent.postMessage('alone ' + confirm('Frame alone?'), '*'); });
</script>)html";

// A frame of another origin asks on the tab's card too, naming its origin.
TEST_F(TabEngineTest, AFramesQuestionsAskOnTheTabsCard)
{
    s_server->set_page("/framed", k_page_framed);
    s_server->set_page("/frame", k_page_frame);
    const TabId id = open(s_server->url("/framed"));
    ASSERT_TRUE(wait_until([&] { return loaded(id, "/framed"); }));
    auto *page = GuardedPage::of(view(id)->page());
    const auto heard = [&] {
        const CommandResult r
            = run("tab_eval", { { "id", id }, { "script", "JSON.stringify(heard)" } });
        return r.ok() ? *r : json(r.error());
    };
    const auto origin_on_card = [&] {
        const QList<QLabel *> labels = page->card()->findChildren<QLabel *>();
        return labels.isEmpty() ? QString() : labels.first()->text();
    };
    ASSERT_TRUE(wait_until([&] {
        const CommandResult r = run("tab_eval",
            { { "id", id },
                { "script", "document.getElementById('f').contentDocument === null" } });
        return r.ok() && *r == true; // the frame's document is another origin's
    }));
    bool answered = false;
    when_asked(page, [&] {
        EXPECT_EQ(card_text(page), "Frame alone?");
        EXPECT_EQ(origin_on_card(), "localhost");
        press(page, "pageDialogOk");
        answered = true;
    });
    ASSERT_TRUE(run("tab_eval",
        { { "id", id },
            { "script",
                "document.getElementById('f').contentWindow.postMessage('alone', '*'); 1" } })
                    .ok());
    ASSERT_TRUE(wait_until([&] { return answered; }));
    ASSERT_TRUE(wait_until([&] { return heard().size() == 1; })) << heard().dump();
    EXPECT_EQ(heard()[0], "alone true");
    ASSERT_TRUE(run("tab_close", { { "id", id } }).ok());
}

// A confirm that says what the engine says when it asks whether a page may be left is no such
// question: the page's own is a confirm with "OK" and "Cancel", and one that goes round the
// questions script (a frame the page made itself, which the engine asks for) gets "Cancel" and
// its text shown, never "Leave".
TEST_F(TabEngineTest, TheLeaveQuestionIsKnownByWhatItIsNotByItsText)
{
    s_server->set_page("/mimic", R"html(<!doctype html><title>Mimic</title>
<button id="ask" style="position:fixed;left:0;top:0;width:300px;height:200px">ask</button>
<script>
const text = 'Are you sure you want to leave this page? Changes that you made may not be saved.';
document.getElementById('ask').addEventListener('click', () => {
  const blank = document.body.appendChild(document.createElement('iframe'));
  window.got = [confirm(text), blank.contentWindow.confirm(text)];
});
</script>)html");
    const QString text
        = "Are you sure you want to leave this page? Changes that you made may not be saved.";
    const TabId id = open(s_server->url("/mimic"));
    ASSERT_TRUE(wait_until([&] { return loaded(id, "/mimic"); }));
    auto *page = GuardedPage::of(view(id)->page());
    bool asked = false;
    when_asked(page, [&] {
        EXPECT_EQ(card_text(page), text);
        press(page, "pageDialogOk");
        asked = true;
    });
    click_page(id);
    ASSERT_TRUE(wait_until([&] { return asked; }));
    const CommandResult got
        = run("tab_eval", { { "id", id }, { "script", "JSON.stringify(window.got)" } });
    EXPECT_EQ(got.ok() ? *got : json(got.error()), json::array({ true, false }));
    ASSERT_TRUE(page->card());
    EXPECT_EQ(card_text(page), text);
    EXPECT_FALSE(page->card()->findChild<QPushButton *>(QStringLiteral("pageDialogLeave")));
    EXPECT_FALSE(page->asking());
    press(page, "pageDialogClose");
    EXPECT_FALSE(page->card());
    ASSERT_TRUE(run("tab_close", { { "id", id } }).ok());
}

// A question never takes the keys from where the user types: a field elsewhere keeps them, and
// the card gets them only once the user comes to its page. A tab in the background shows its
// question when it is selected.
TEST_F(TabEngineTest, APagesCardTakesNoKeysFromWhereTheUserTypes)
{
    s_server->set_page("/later", R"html(<!doctype html><title>Later</title>
<script>window.ask = () => setTimeout(() => { window.got = confirm('Later?'); }, 100);</script>)html");
    // A field of the tabs' own window, as the address bar is.
    const TabId first = open(s_server->url("/a"));
    ASSERT_TRUE(wait_until([&] { return loaded(first, "/a"); }));
    QLineEdit elsewhere(view(first)->window());
    elsewhere.show();
    ASSERT_TRUE(run("tab_close", { { "id", first } }).ok());
    const auto typing_elsewhere = [&] {
        elsewhere.activateWindow();
        elsewhere.setFocus();
        return wait_until([&] { return QApplication::focusWidget() == &elsewhere; });
    };
    for (const bool background : { false, true }) {
        SCOPED_TRACE(background ? "a tab in the background" : "the shown tab");
        const TabId shown = open(s_server->url("/a"));
        const TabId id = open(s_server->url("/later"), !background);
        ASSERT_TRUE(wait_until([&] { return loaded(id, "/later") && loaded(shown, "/a"); }));
        auto *page = GuardedPage::of(view(id)->page());
        ASSERT_TRUE(typing_elsewhere());
        ASSERT_TRUE(run("tab_eval", { { "id", id }, { "script", "ask(); 1" } }).ok());
        ASSERT_TRUE(wait_until([&] { return page->card() != nullptr; }));
        QTest::keyClicks(&elsewhere, QStringLiteral("abc"));
        EXPECT_EQ(QApplication::focusWidget(), &elsewhere);
        EXPECT_EQ(elsewhere.text().right(3), "abc");
        EXPECT_FALSE(page->card()->holds_focus());
        if (background) {
            ASSERT_TRUE(run("tab_activate", { { "id", id } }).ok());
            ASSERT_TRUE(wait_until([&] { return page->card() && page->card()->isVisible(); }));
        }
        // The user comes to the page: its card has the keys, and Escape answers it.
        view(id)->activateWindow();
        view(id)->setFocus();
        ASSERT_TRUE(wait_until([&] { return page->card() && page->card()->holds_focus(); }));
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
        ASSERT_TRUE(wait_until([&] { return !page->card(); }));
        const CommandResult got = run("tab_eval", { { "id", id }, { "script", "window.got" } });
        EXPECT_EQ(got.ok() ? *got : json(got.error()), json(false));
        ASSERT_TRUE(run("tab_close", { { "id", id } }).ok());
        ASSERT_TRUE(run("tab_close", { { "id", shown } }).ok());
    }
}

// A question ends as cancelled when its tab goes or the program loads something in it, and
// nothing stays waiting; the questions of two tabs each get their own answer, whichever is
// answered first.
TEST_F(TabEngineTest, AQuestionEndsWithItsPageAndEachTabGetsItsOwnAnswer)
{
    s_server->set_page("/asks", R"html(<!doctype html><title>Asks</title>
<button style="position:fixed;left:0;top:0;width:300px;height:200px"
  onclick="sessionStorage.answer = String(confirm('Sure?'))">ask</button>)html");
    const auto ask = [&](TabId id) { click_page(id); };
    const auto answer_in = [&](TabId id) {
        const CommandResult r = run("tab_eval",
            { { "id", id }, { "script", "JSON.stringify(sessionStorage.answer || '')" } });
        return r.ok() ? *r : json(r.error());
    };
    const TabId other = open(s_server->url("/a"), false);
    ASSERT_TRUE(wait_until([&] { return loaded(other, "/a"); }));
    const struct
    {
        const char *name;
        std::function<void(TabId)> end;
        const char *lands_on; // none: the tab is gone
    } ends[] = {
        { "navigated",
            [&](TabId id) {
                EXPECT_TRUE(run(
                    "tab_navigate", { { "id", id }, { "url", s_server->url("/b").toStdString() } })
                                .ok());
            },
            "/b" },
        { "reloaded",
            [&](TabId id) {
                EXPECT_TRUE(run("tab_nav", { { "id", id }, { "action", "reload" } }).ok());
            },
            "/asks" },
        { "closed",
            [&](TabId id) {
                EXPECT_TRUE(run("tab_close", { { "id", id } }).ok());
            },
            nullptr },
    };
    for (const auto &e : ends) {
        SCOPED_TRACE(e.name);
        const TabId id = open(s_server->url("/asks"));
        ASSERT_TRUE(wait_until([&] { return loaded(id, "/asks"); }));
        QPointer<GuardedPage> page = GuardedPage::of(view(id)->page());
        ASSERT_TRUE(page);
        bool ended = false;
        when_asked(page, [&] {
            EXPECT_EQ(card_text(page), "Sure?");
            e.end(id);
            ended = true;
        });
        ask(id);
        ASSERT_TRUE(wait_until([&] { return ended; }));
        if (!e.lands_on) {
            EXPECT_TRUE(wait_until([&] { return !page; }));
            EXPECT_FALSE(view(id));
            EXPECT_EQ(answer_in(other), json(""));
            continue;
        }
        ASSERT_TRUE(page);
        ASSERT_TRUE(wait_until([&] { return loaded(id, e.lands_on); })) << listed(id).dump();
        EXPECT_EQ(answer_in(id), json("false"));
        EXPECT_FALSE(page->asking());
        EXPECT_FALSE(page->card());
        ASSERT_TRUE(run("tab_close", { { "id", id } }).ok());
    }

    // Two tabs ask at once; the one that asked first is answered first, then the other.
    const TabId first = open(s_server->url("/asks"));
    const TabId second = open(s_server->url("/asks"));
    ASSERT_TRUE(wait_until([&] { return loaded(first, "/asks") && loaded(second, "/asks"); }));
    auto *one = GuardedPage::of(view(first)->page());
    auto *two = GuardedPage::of(view(second)->page());
    bool both = false;
    when_asked(one, [&] {
        when_asked(two, [&] {
            EXPECT_TRUE(one->asking());
            press(one, "pageDialogCancel");
            EXPECT_FALSE(one->asking());
            press(two, "pageDialogOk");
            both = true;
        });
        ASSERT_TRUE(run("tab_activate", { { "id", second } }).ok());
        ask(second);
    });
    ASSERT_TRUE(run("tab_activate", { { "id", first } }).ok());
    ask(first);
    ASSERT_TRUE(wait_until([&] { return both; }));
    EXPECT_EQ(answer_in(first), json("false"));
    EXPECT_EQ(answer_in(second), json("true"));
}

// A page with a draft asks on its card before it is left: "Stay" keeps it, its draft too;
// "Leave" carries out what was asked, whichever way the tab was to go. A tool that waits for
// the load, or runs a script there meanwhile, is told that the page waits for its user.
TEST_F(TabEngineTest, APageThatAsksBeforeItIsLeftIsLeftOrKeptByTheUser)
{
    s_server->set_page("/draft", k_page_draft);
    const QString draft = s_server->url("/draft");
    const struct
    {
        const char *name;
        // Sets off the leave.
        std::function<void(TabId)> go;
        const char *button;
        QString lands_on;
    } cases[] = {
        { "a typed address, Stay",
            [&](TabId id) {
                EXPECT_TRUE(run(
                    "tab_navigate", { { "id", id }, { "url", s_server->url("/c").toStdString() } })
                                .ok());
            },
            "pageDialogStay", draft },
        { "a typed address, Leave",
            [&](TabId id) {
                EXPECT_TRUE(run(
                    "tab_navigate", { { "id", id }, { "url", s_server->url("/c").toStdString() } })
                                .ok());
            },
            "pageDialogLeave", s_server->url("/c") },
        { "a link, Leave",
            [&](TabId id) {
                // The page goes on meanwhile: the script's call returns.
                const CommandResult r = run("tab_eval",
                    { { "id", id }, { "script", "document.getElementById('next').click(); 1" } });
                EXPECT_EQ(r.ok() ? *r : json(r.error()), json(1));
            },
            "pageDialogLeave", s_server->url("/b") },
        { "Back, Leave",
            [&](TabId id) {
                EXPECT_TRUE(run("tab_nav", { { "id", id }, { "action", "back" } }).ok());
            },
            "pageDialogLeave", s_server->url("/a") },
        { "a reload, Leave",
            [&](TabId id) {
                EXPECT_TRUE(run("tab_nav", { { "id", id }, { "action", "reload" } }).ok());
            },
            "pageDialogLeave", draft },
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const TabId id = open(s_server->url("/a"));
        ASSERT_TRUE(wait_until([&] { return loaded(id, "/a"); }));
        ASSERT_TRUE(run("tab_navigate", { { "id", id }, { "url", draft.toStdString() } }).ok());
        ASSERT_TRUE(wait_until([&] { return loaded(id, "/draft"); }));
        auto *page = GuardedPage::of(view(id)->page());
        // The user writes into the page: it now asks before it is left.
        click_page(id);
        ASSERT_TRUE(run("tab_eval",
            { { "id", id }, { "script", "document.getElementById('draft').value = 'mine'; 1" } })
                        .ok());
        const int loads = s_server->count("/draft");
        bool answered = false;
        when_asked(page, [&] {
            EXPECT_EQ(card_text(page),
                "Покинуть эту страницу? Внесённые изменения могут не сохраниться.");
            // The agent's wait for the load, and its script, end with a text it can read.
            const CommandResult wait
                = run("tab_wait_load", { { "id", id }, { "timeoutMs", 20000 } });
            EXPECT_EQ(wait.ok() ? wait->dump() : wait.error(), k_page_waits_for_user);
            s_updates.lock()->clear();
            press(page, c.button);
            answered = true;
        });
        c.go(id);
        ASSERT_TRUE(wait_until([&] { return answered; }));
        if (c.lands_on == draft && std::string(c.button) == "pageDialogStay") {
            // Time for a load to begin, had the page been left.
            ASSERT_TRUE(calls_settled(id));
            // The tab is told again, so that the address bar drops what was typed.
            EXPECT_TRUE(loaded(id, "/draft")) << listed(id).dump();
            const CommandResult kept = run("tab_eval",
                { { "id", id },
                    { "script", "JSON.stringify(document.getElementById('draft').value)" } });
            EXPECT_EQ(kept.ok() ? *kept : json(kept.error()), json("mine"));
            EXPECT_EQ(s_server->count("/draft"), loads);
        } else {
            ASSERT_TRUE(wait_until([&] {
                return listed(id)["loading"] == false
                    && listed(id)["url"] == c.lands_on.toStdString()
                    && (c.lands_on != draft || s_server->count("/draft") > loads);
            })) << listed(id).dump();
        }
        EXPECT_FALSE(page->asking());
        // The draft that stayed would ask again: the tab goes without the question.
        ASSERT_TRUE(tab_ops(*s_app).close_tab(id).ok());
    }
}

// Closing a tab whose page asks before it is left asks on its card first: the caller is told
// that the page waits for its user, "Stay" keeps the page and its draft, "Leave" closes it. A
// quit counts such pages without a card and without leaving them.
TEST_F(TabEngineTest, ATabWhosePageAsksBeforeItIsLeftClosesOnlyOnLeave)
{
    s_server->set_page("/draft", k_page_draft);
    const auto pages_that_ask = [] {
        int pages = -1;
        count_pages_that_ask(*s_app, [&](int n) { pages = n; });
        EXPECT_TRUE(wait_until([&] { return pages >= 0; }));
        return pages;
    };
    const TabId plain = open(s_server->url("/draft"));
    const TabId id = open(s_server->url("/draft"));
    ASSERT_TRUE(wait_until([&] { return loaded(id, "/draft") && loaded(plain, "/draft"); }));
    auto *page = GuardedPage::of(view(id)->page());
    // Nobody acted in either page yet: neither asks.
    EXPECT_EQ(pages_that_ask(), 0);
    click_page(id);
    ASSERT_TRUE(run("tab_eval",
        { { "id", id }, { "script", "document.getElementById('draft').value = 'mine'; 1" } })
                    .ok());
    EXPECT_EQ(pages_that_ask(), 1);
    // Counting left the page as it was, asking still.
    const CommandResult kept_count = run("tab_eval",
        { { "id", id }, { "script", "JSON.stringify(document.getElementById('draft').value)" } });
    EXPECT_EQ(kept_count.ok() ? *kept_count : json(kept_count.error()), json("mine"));

    for (const char *button : { "pageDialogStay", "pageDialogLeave" }) {
        SCOPED_TRACE(button);
        const CommandResult closing = run("tab_close", { { "id", id } });
        EXPECT_EQ(closing.ok() ? closing->dump() : closing.error(), k_page_waits_for_user);
        ASSERT_TRUE(wait_until([&] { return page->card() != nullptr; }));
        EXPECT_EQ(
            card_text(page), "Покинуть эту страницу? Внесённые изменения могут не сохраниться.");
        EXPECT_TRUE(view(id));
        const bool stay = std::string(button) == "pageDialogStay";
        if (stay) {
            // One question at a time: the page runs on while its card is up, its confirm is
            // answered "Cancel" at once and its alert waits its turn behind the card.
            const CommandResult more = run("tab_eval",
                { { "id", id },
                    { "script",
                        "setTimeout(() => { alert('Queued'); window.after = true; }, 0);"
                        " confirm('More?')" } });
            EXPECT_EQ(more.ok() ? *more : json(more.error()), json(false));
            ASSERT_TRUE(wait_until([&] { return page->waiting() == 1; }));
            EXPECT_EQ(card_text(page),
                "Покинуть эту страницу? Внесённые изменения могут не сохраниться.");
        }
        press(page, button);
        if (stay) {
            ASSERT_TRUE(page->card());
            EXPECT_EQ(card_text(page), "Queued");
            key(page, Qt::Key_Escape);
            ASSERT_TRUE(wait_until([&] { return !page->card(); }));
            ASSERT_TRUE(calls_settled(id));
            const CommandResult after
                = run("tab_eval", { { "id", id }, { "script", "window.after === true" } });
            EXPECT_EQ(after.ok() ? *after : json(after.error()), json(true));
            const CommandResult kept = run("tab_eval",
                { { "id", id },
                    { "script", "JSON.stringify(document.getElementById('draft').value)" } });
            EXPECT_EQ(kept.ok() ? *kept : json(kept.error()), json("mine"));
        }
    }
    ASSERT_TRUE(wait_until([&] { return !view(id); }));
    EXPECT_EQ(pages_that_ask(), 0);
    // A page that does not ask closes at once.
    EXPECT_TRUE(run("tab_close", { { "id", plain } }).ok());
    EXPECT_FALSE(view(plain));
}

// A link whose user info reads as another site's name: the tab, its updates and the history
// show the host the page came from, and nothing of the user info.
TEST_F(TabEngineTest, UserInfoNeverPassesForTheAddress)
{
    QByteArray spoof = s_server->url("/b");
    spoof.replace("http://", "http://www.trusted-bank.example:secret@");
    s_server->set_page("/spoof",
        "<!doctype html><title>Spoof</title><a id=\"go\" href=\"" + spoof + "\">bank</a>");
    const TabId id = open(s_server->url("/spoof"));
    ASSERT_TRUE(wait_until([&] { return loaded(id, "/spoof"); }));
    s_updates.lock()->clear();
    ASSERT_TRUE(
        run("tab_eval", { { "id", id }, { "script", "document.getElementById('go').click(); 1" } })
            .ok());
    ASSERT_TRUE(wait_until([&] { return loaded(id, "/b"); })) << listed(id).dump();
    EXPECT_EQ(view(id)->url().userName(), "www.trusted-bank.example");
    for (const json &u : *s_updates.lock())
        for (const json &tab : u["tabs"])
            EXPECT_EQ(tab["url"].get<std::string>().find("trusted-bank"), std::string::npos)
                << tab.dump();
    const json visits = s_state->history->query_history("", std::nullopt, 0, 500)["items"];
    bool visited = false;
    for (const json &v : visits) {
        EXPECT_EQ(v["url"].get<std::string>().find("trusted-bank"), std::string::npos) << v.dump();
        visited = visited || v["url"] == s_server->url("/b").toStdString();
    }
    EXPECT_TRUE(visited);
    // Typed by the user, the same.
    ASSERT_TRUE(
        run("tab_navigate", { { "id", id }, { "url", spoof.toStdString() + "?typed" } }).ok());
    ASSERT_TRUE(wait_until([&] {
        return listed(id)["url"] == s_server->url("/b").toStdString() + "?typed"
            && listed(id)["loading"] == false;
    })) << listed(id).dump();
}

// A title of megabytes reaches the tab, its updates and the history cut to a few thousand
// characters, however the page sets it.
TEST_F(TabEngineTest, APagesTitleIsKeptShort)
{
    s_server->set_page("/long-title", R"html(<!doctype html><title>Long</title><script>
document.title = '\u{1F600}'.repeat(3 * 1024 * 1024);
</script>)html");
    const TabId id = open(s_server->url("/long-title"));
    ASSERT_TRUE(wait_until([&] {
        const json tab = listed(id);
        return loaded(id, "/long-title") && tab["title"] != "Long" && tab["title"] != "";
    })) << listed(id)["title"].dump().substr(0, 200);
    // Let the page's own report of its title come in as well.
    ASSERT_TRUE(calls_settled(id));
    s_updates.lock()->clear();
    ASSERT_TRUE(run("tab_eval", { { "id", id }, { "script", "document.title += 'x'; 1" } }).ok());
    ASSERT_TRUE(wait_until([&] { return !s_updates.lock()->empty(); }));
    const QString title = QString::fromStdString(listed(id)["title"].get<std::string>());
    // Whole characters only: 2048 of the four-byte ones.
    EXPECT_EQ(title.size(), k_title_limit);
    EXPECT_TRUE(title.endsWith(QString::fromUtf8("\xF0\x9F\x98\x80")));
    for (const json &u : *s_updates.lock())
        for (const json &tab : u["tabs"])
            EXPECT_LE(tab["title"].get<std::string>().size(), 4u * k_title_limit);
    const json visits = s_state->history->query_history("", std::nullopt, 0, 500)["items"];
    bool visited = false;
    for (const json &v : visits) {
        if (v["url"] != s_server->url("/long-title").toStdString())
            continue;
        visited = true;
        EXPECT_LE(v["title"].get<std::string>().size(), 4u * k_title_limit);
    }
    EXPECT_TRUE(visited);
}

// A page that downloads by itself, again and again: nothing is saved, and the user is asked
// once whether the page may; a click of the user's and an address the user opened download.
TEST_F(TabEngineTest, DownloadsTheUserDidNotStartAreStoppedAndAskedForOnce)
{
    const auto saved = [](const char *path) {
        int n = 0;
        for (const json &d : history::query_downloads(*s_state->history, ""))
            n += QUrl(QString::fromStdString(d["url"].get<std::string>())).path()
                == QLatin1String(path);
        return n;
    };
    // While the page tries, the file never finishes arriving. When a download is stopped, the
    // engine lets go of its request by the request's address; one that had already finished may
    // have left that address to another download's request, and that download then ends
    // unseen. Stopped while it is still arriving, each download's request is its own.
    const test::StaticHttpServer::Response file { 200, "application/octet-stream",
        QByteArray(2048, 'a') };
    test::StaticHttpServer::Response stalling = file;
    stalling.stalls = true;
    s_server->set("/auto.bin", stalling);
    s_server->set_page("/auto", R"html(<!doctype html><title>Auto</title>
<a id="f" href="/auto.bin" download style="position:fixed;left:0;top:0;width:200px;height:200px">f</a>
<script>
for (let i = 0; i < 5; i++) document.getElementById('f').click();
const frame = document.createElement('iframe');
frame.src = '/auto.bin?frame';
document.documentElement.append(frame);
setTimeout(() => { location.href = '/auto.bin?location'; }, 100);
</script>)html");
    const TabId id = open(s_server->url("/auto"));
    auto *page = GuardedPage::of(view(id)->page());
    ASSERT_TRUE(page);
    // Five links, a frame and the page's own address.
    ASSERT_TRUE(wait_until([&] { return loaded(id, "/auto") && page->stopped_downloads() == 7; }))
        << page->stopped_downloads();
    ASSERT_TRUE(page->card());
    EXPECT_EQ(saved("/auto.bin"), 0);
    // One question for the page, however often it tried.
    EXPECT_EQ(page->waiting(), 0);
    EXPECT_TRUE(page->card()
                    ->findChild<QLabel *>(QStringLiteral("pageDialogText"))
                    ->text()
                    .contains(QStringLiteral("/auto.bin")));
    // Allowed, the download starts again and is saved; so are the page's next ones (the file
    // now arrives whole).
    s_server->set("/auto.bin", file);
    const int asked = s_server->count("/auto.bin");
    QTest::mouseClick(
        page->card()->findChild<QPushButton *>(QStringLiteral("pageDialogAllow")), Qt::LeftButton);
    EXPECT_FALSE(page->card());
    ASSERT_TRUE(wait_until([&] { return saved("/auto.bin") == 1; }));
    EXPECT_EQ(s_server->count("/auto.bin"), asked + 1);
    ASSERT_TRUE(
        run("tab_eval", { { "id", id }, { "script", "document.getElementById('f').click(); 1" } })
            .ok());
    ASSERT_TRUE(wait_until([&] { return saved("/auto.bin") == 2; }));

    // Another page, and a click of the user's on its link.
    s_server->set("/user.bin", { 200, "application/octet-stream", QByteArray(2048, 'u') });
    s_server->set_page("/click", R"html(<!doctype html><title>Click</title>
<a id="f" href="/user.bin" style="position:fixed;left:0;top:0;width:200px;height:200px">f</a>)html");
    ASSERT_TRUE(
        run("tab_navigate", { { "id", id }, { "url", s_server->url("/click").toStdString() } })
            .ok());
    ASSERT_TRUE(wait_until([&] { return loaded(id, "/click"); }));
    // The script's click downloads nothing here: the allowance was the other page's.
    ASSERT_TRUE(
        run("tab_eval", { { "id", id }, { "script", "document.getElementById('f').click(); 1" } })
            .ok());
    ASSERT_TRUE(wait_until([&] { return page->stopped_downloads() == 8; }));
    ASSERT_TRUE(page->card());
    EXPECT_EQ(saved("/user.bin"), 0);
    page->dismiss();
    click_page(id);
    ASSERT_TRUE(wait_until([&] { return saved("/user.bin") == 1; }));
    EXPECT_FALSE(page->card());

    // An address the user opens in the tab.
    ASSERT_TRUE(run("tab_navigate",
        { { "id", id }, { "url", s_server->url("/user.bin").toStdString() + "?typed" } })
                    .ok());
    ASSERT_TRUE(wait_until([&] { return saved("/user.bin") == 2; }));
    EXPECT_FALSE(page->card());
}

// The address the user opened stays the user's through the server's redirects, down to a file;
// a page of it that sends itself on to a file while it is still loading downloads as the page
// (a script's redirect reaches the tab as a redirect too).
TEST_F(TabEngineTest, AnOpenedAddressDownloadsThroughRedirectsButNotThroughItsPagesScript)
{
    const auto saved = downloads_of;
    s_server->set("/sent.bin", { 200, "application/octet-stream", QByteArray(512, 's') });
    s_server->set_redirect("/to-file", "/sent.bin?redirected");
    s_server->set_page("/sends-at-once", R"html(<!doctype html><title>Sends</title><script>
location.href = '/sent.bin?at-once';
</script>)html");
    const struct
    {
        const char *opened;
        const char *file;
        bool user_s;
    } cases[] = {
        { "/to-file", "/sent.bin?redirected", true },
        { "/sends-at-once", "/sent.bin?at-once", false },
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.opened);
        const QString file = s_server->url(c.file);
        const TabId id = open(s_server->url(c.opened));
        auto *page = GuardedPage::of(view(id)->page());
        ASSERT_TRUE(page);
        if (c.user_s) {
            ASSERT_TRUE(wait_until([&] { return saved(file) == 1; }));
            EXPECT_EQ(page->stopped_downloads(), 0);
            EXPECT_FALSE(page->card());
        } else {
            ASSERT_TRUE(wait_until([&] { return page->stopped_downloads() == 1; }));
            ASSERT_TRUE(page->card());
            EXPECT_TRUE(page->card()
                            ->findChild<QLabel *>(QStringLiteral("pageDialogText"))
                            ->text()
                            .contains(QString::fromLatin1(c.file)));
            EXPECT_EQ(saved(file), 0);
        }
    }
}

// A redirect from the infrastructure's host to another one is refused and the load asked for
// afresh, so that the hash stays at home. Asked afresh, the load is still of the chain it came
// from: the user's, whose file downloads, or a page's, whose file waits for the user's leave.
TEST_F(TabEngineTest, ALoadAskedAfreshPastTheInfrastructuresRedirectKeepsWhoStartedIt)
{
    const auto saved = downloads_of;
    InfraHooks hooks;
    hooks.is_infra_host = [](const QString &host) { return host == QLatin1String("localhost"); };
    hooks.redirect_takes_hash_away = [](const QUrl &first, const QUrl &to) {
        return first.host() == QLatin1String("localhost") && to.host() != first.host();
    };
    set_infra_hooks(std::move(hooks));
    s_server->set("/bounced.bin", { 200, "application/octet-stream", QByteArray(512, 'h') });
    s_server->set_redirect("/bounce-typed", s_server->url("/bounced.bin?typed"));
    s_server->set_redirect("/bounce-page", s_server->url("/bounced.bin?page"));
    s_server->set_page("/sends-home",
        "<!doctype html><title>Sends</title><script>setTimeout(() => { location.href = '"
            + s_server->url("/bounce-page", "localhost") + "'; }, 0);</script>");
    const struct
    {
        const char *name;
        QString opened;
        const char *file;
        bool user_s;
    } cases[] = {
        { "opened by the user", s_server->url("/bounce-typed", "localhost"), "/bounced.bin?typed",
            true },
        { "sent there by a page", s_server->url("/sends-home"), "/bounced.bin?page", false },
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const QString file = s_server->url(c.file);
        const int bounced = s_server->count("/bounced.bin");
        const TabId id = open(c.opened);
        auto *page = GuardedPage::of(view(id)->page());
        ASSERT_TRUE(page);
        if (c.user_s) {
            ASSERT_TRUE(wait_until([&] { return saved(file) == 1; }));
            EXPECT_EQ(page->stopped_downloads(), 0);
            EXPECT_FALSE(page->card());
        } else {
            ASSERT_TRUE(wait_until([&] { return page->stopped_downloads() == 1; })) << saved(file);
            ASSERT_TRUE(page->card());
            EXPECT_TRUE(card_text(page).contains(QString::fromLatin1(c.file)));
            EXPECT_EQ(saved(file), 0);
        }
        EXPECT_GT(s_server->count("/bounced.bin"), bounced);
    }
    set_infra_hooks({});
}

// A server that sends the tab to the program's own page: the redirect is refused, and the tab
// reads the address it holds, not the one it was refused.
TEST_F(TabEngineTest, ARefusedRedirectToTheProgramsPagesLeavesNoTraceInTheTab)
{
    s_server->set_redirect("/to-app", "velok://app/index.html");
    s_server->set_redirect("/to-app-later", "velok://app/popup.html");
    for (const bool fresh : { true, false }) {
        SCOPED_TRACE(fresh ? "a new tab" : "a tab with a page");
        const TabId id = open(fresh ? s_server->url("/to-app") : s_server->url("/b"));
        if (!fresh) {
            ASSERT_TRUE(wait_until([&] { return loaded(id, "/b"); }));
            s_updates.lock()->clear();
            ASSERT_TRUE(run("tab_navigate",
                { { "id", id }, { "url", s_server->url("/to-app-later").toStdString() } })
                            .ok());
        }
        const QByteArray path = fresh ? "/to-app" : "/to-app-later";
        ASSERT_TRUE(wait_until([&] { return s_server->count(path) > 0; }));
        ASSERT_TRUE(wait_until([&] {
            const json tab = listed(id);
            return tab.is_object() && tab["loading"] == false;
        })) << listed(id).dump();
        // Time for whatever the engine still reports of the refused load.
        if (!fresh) {
            ASSERT_TRUE(calls_settled(id));
        }
        const json tab = listed(id);
        const std::string held
            = fresh ? s_server->url("/to-app").toStdString() : s_server->url("/b").toStdString();
        EXPECT_EQ(tab["url"], held) << tab.dump();
        EXPECT_EQ(tab["title"].get<std::string>().find("velok:"), std::string::npos) << tab.dump();
        for (const json &u : *s_updates.lock())
            for (const json &t : u["tabs"])
                if (t["id"] == id && !fresh) {
                    EXPECT_EQ(t["url"].get<std::string>().find("velok:"), std::string::npos)
                        << t.dump();
                }
    }
}

TEST_F(TabEngineTest, WaitLoadZoomBackAndForward)
{
    const TabId id = open(s_server->url("/a"));
    ASSERT_TRUE(wait_until([&] { return loaded(id, "/a"); }));
    // Sent there by the program, as the address bar does: the engine's back action skips
    // entries that pages add on their own.
    view(id)->load(QUrl(s_server->url("/b")));
    ASSERT_TRUE(run("tab_wait_load", { { "id", id }, { "timeoutMs", 10000 } }).ok());
    EXPECT_TRUE(loaded(id, "/b"));
    EXPECT_EQ(listed(id)["canGoBack"], true);

    ASSERT_TRUE(run("tab_nav", { { "id", id }, { "action", "back" } }).ok());
    EXPECT_TRUE(wait_until([&] { return loaded(id, "/a"); })) << listed(id).dump();
    EXPECT_EQ(listed(id)["canGoForward"], true);
    ASSERT_TRUE(run("tab_nav", { { "id", id }, { "action", "forward" } }).ok());
    EXPECT_TRUE(wait_until([&] { return loaded(id, "/b"); }));
    // Then a page of another site: Back still goes back once the page has told its title and
    // icons, though that page's own navigation interface knows nothing before it.
    QUrl other(QString::fromUtf8(s_server->url("/c")));
    other.setHost(QStringLiteral("localhost"));
    const int asked_icons = s_server->count("/favicon.ico");
    view(id)->load(other);
    ASSERT_TRUE(run("tab_wait_load", { { "id", id }, { "timeoutMs", 10000 } }).ok());
    ASSERT_TRUE(wait_until([&] { return s_server->count("/favicon.ico") > asked_icons; }));
    EXPECT_EQ(listed(id)["canGoBack"], true) << listed(id).dump();
    EXPECT_EQ(listed(id)["canGoForward"], false) << listed(id).dump();
    EXPECT_EQ(
        run("tab_nav", { { "id", id }, { "action", "Back" } }).error(), "Unknown action Back");

    struct Step
    {
        double delta;
        double factor;
    } steps[] = { { 0.1, 1.1 }, { 100, 5.0 }, { -10, 0.25 }, { 0, 1.0 } };
    for (const Step &s : steps) {
        const CommandResult r = run("tab_zoom", { { "id", id }, { "delta", s.delta } });
        ASSERT_TRUE(r.ok()) << r.error();
        EXPECT_DOUBLE_EQ(r->get<double>(), s.factor);
        EXPECT_NEAR(view(id)->zoomFactor(), s.factor, 1e-9);
    }
    EXPECT_EQ(run("tab_zoom", { { "id", 99999 }, { "delta", 0.1 } }).error(), "Tab not found");
}

TEST_F(TabEngineTest, PagesOpenLinksAndWindowsAsTabsThroughTheLinkCommand)
{
    const TabId id = open(s_server->url("/links"));
    ASSERT_TRUE(wait_until([&] { return loaded(id, "/links"); }));
    ASSERT_TRUE(wait_until([&] { return tabs_state(*s_app).table.lock()->shown == id; }));
    // Windows the engine opens on its own; none while the page script's path works.
    auto windows = std::make_shared<std::atomic<int>>(0);
    QObject::connect(view(id)->page(), &QWebEnginePage::newWindowRequested, view(id),
        [windows](QWebEngineNewWindowRequest &r) {
            // Not the one the program opens to spend an activation.
            if (r.requestedUrl() != QUrl(QString::fromLatin1(k_activation_spent_url)))
                ++*windows;
        });
    s_arrived.lock()->clear();
    s_answered.lock()->clear();
    const QString label = QStringLiteral("tab-%1").arg(id);
    auto opened = [&](const char *path, bool active_flag) {
        const auto next = tab_after(id);
        const auto calls = arrived("tab_open_link");
        return next && *next > id && loaded(*next, path) && !calls.empty()
            && calls.back().label == label
            && calls.back().args
            == json { { "url", s_server->url(path).toStdString() }, { "active", active_flag } }
        && (active() == *next) == active_flag;
    };
    QWidget *input = view(id)->focusProxy() ? view(id)->focusProxy() : view(id);
    wait_for_input_taken(id);

    // The user's Ctrl+click on an ordinary link: a tab in the background.
    QTest::mouseClick(input, Qt::LeftButton, Qt::ControlModifier, QPoint(220, 20));
    EXPECT_TRUE(wait_until([&] { return opened("/c", false); })) << order().size();
    EXPECT_EQ(active(), id);
    // A plain click on a link with target _blank: a tab in front, the page stays.
    QTest::mouseClick(input, Qt::LeftButton, {}, QPoint(20, 20));
    EXPECT_TRUE(wait_until([&] { return opened("/b", true); }));
    EXPECT_TRUE(loaded(id, "/links"));

    // A plain new tab from window.open on the user's click: null for the page, a tab after it.
    const std::size_t calls_before = arrived("tab_open_link").size();
    QTest::mouseClick(input, Qt::LeftButton, {}, QPoint(20, 170));
    EXPECT_TRUE(wait_until([&] { return opened("/a", true); }));
    EXPECT_EQ(arrived("tab_open_link").size(), calls_before + 1);
    EXPECT_EQ(*run("tab_eval", { { "id", id }, { "script", "window.__opened === null" } }), true);
    EXPECT_EQ(*windows, 0) << "no window of the engine's own so far";
    // Without the user, window.open opens nothing.
    const std::size_t tabs_before = order().size();
    const char *no_user = "a page opens a tab only on its user's click";
    const auto refusals = [no_user] {
        const auto all = answered("tab_open_link");
        return std::count_if(
            all.begin(), all.end(), [no_user](const Answered &a) { return a.error == no_user; });
    };
    // What the page's script gives for `script`; null when it failed.
    const auto in_page = [id](const char *script) {
        const CommandResult r = run("tab_eval", { { "id", id }, { "script", script } });
        return r ? *r : json();
    };
    const char *open_b = "window.open('/b', '_blank', 'noopener'); 1";
    const auto refused_before = refusals();
    ASSERT_EQ(in_page(open_b), json(1));
    // The link command refuses it, and the page then asks the engine for nothing.
    ASSERT_TRUE(wait_until([&] { return refusals() == refused_before + 1; }));
    EXPECT_EQ(order().size(), tabs_before);
    // Not even when the refusal reaches the page while the user is pressing the mouse on it:
    // that press is the user's activation for what the page does on it, not for a window the
    // page asked for before.
    s_hold_links = true;
    ASSERT_EQ(in_page(open_b), json(1));
    ASSERT_TRUE(wait_until([&] { return !s_held.lock()->empty(); }));
    s_hold_links = false;
    QTest::mousePress(input, Qt::LeftButton, {}, QPoint(600, 400));
    ASSERT_TRUE(
        wait_until([&] { return in_page("navigator.userActivation.isActive") == json(true); }));
    // The page's own script hears the reply too, after the page script has dealt with it.
    ASSERT_EQ(in_page("window.__replies = 0; addEventListener('velok-page-reply', () => {"
                      " window.__replies += 1; }); 1"),
        json(1));
    for (const host::Reply &held : std::exchange(*s_held.lock(), {}))
        held(core::fail(no_user));
    EXPECT_TRUE(wait_until([&] { return in_page("window.__replies") == json(1); }));
    QTest::mouseRelease(input, Qt::LeftButton, {}, QPoint(600, 400));

    // A sized window is the page's own business: the engine's window, made a tab natively.
    QTest::mouseClick(input, Qt::LeftButton, {}, QPoint(220, 170));
    EXPECT_TRUE(wait_until([&] { return *windows == 1 && loaded(*tab_after(id), "/c"); }));
    EXPECT_EQ(arrived("tab_open_link").size(), calls_before + 3);

    // When the command fails, the page's own window.open takes over.
    s_refuse_links = true;
    QTest::mouseClick(input, Qt::LeftButton, {}, QPoint(420, 170));
    EXPECT_TRUE(wait_until([&] { return *windows == 2 && loaded(*tab_after(id), "/b"); }));
    EXPECT_EQ(arrived("tab_open_link").size(), calls_before + 4);
    s_refuse_links = false;

    // The command itself, as a page with nobody there and as somebody else.
    EXPECT_EQ(run("tab_open_link",
                  { { "url", s_server->url("/b").toStdString() }, { "active", false } }, label)
                  .error(),
        "a page opens a tab only on its user's click");
    EXPECT_EQ(
        run("tab_open_link", { { "url", "https://x.example/" } }).error(), "only pages open links");
    EXPECT_EQ(
        run("tab_open_link", { { "url", "ftp://x.example/" } }, label).error(), "only web links");
    EXPECT_EQ(run("tab_open_link",
                  { { "url", "https://x.example/?" + std::string(k_max_url_length, 'x') } }, label)
                  .error(),
        "the address is too long");
}

TEST_F(TabEngineTest, ActiveViewFollowsBoundsAndDropsStaleReports)
{
    const TabId id = open(s_server->url("/c"));
    ASSERT_TRUE(wait_until([&] { return loaded(id, "/c"); }));
    ASSERT_TRUE(wait_until([&] { return tabs_state(*s_app).table.lock()->shown == id; }));
    ASSERT_TRUE(run("view_bounds",
        { { "x", 10.5 }, { "y", 80 }, { "width", 700.4 }, { "height", 500 }, { "seq", 1000 } })
                    .ok());
    EXPECT_EQ(view(id)->geometry(), QRect(11, 80, 700, 500));
    ASSERT_TRUE(run("view_bounds",
        { { "x", 0 }, { "y", 0 }, { "width", 300 }, { "height", 300 }, { "seq", 999 } })
                    .ok());
    EXPECT_EQ(view(id)->geometry(), QRect(11, 80, 700, 500));
    // Every other tab is parked out of sight at the same height and size.
    for (TabId other : order()) {
        if (other != id && view(other)) {
            EXPECT_EQ(view(other)->geometry(), QRect(-(11 + 700 + 64), 80, 700, 500));
        }
    }
    ASSERT_TRUE(run("view_hidden", { { "hidden", true }, { "seq", 1 } }).ok());
    EXPECT_FALSE(view(id)->isVisible());
    ASSERT_TRUE(run("view_hidden", { { "hidden", false }, { "seq", 2 } }).ok());
    EXPECT_TRUE(view(id)->isVisible());
}

// With a configuration loaded the new-tab page is told the infrastructure's domain, which its
// service tiles link to.
TEST_F(TabEngineTest, NewTabPageCarriesTheInfrastructureHost)
{
    InfraHooks hooks;
    hooks.host = [] { return std::string("corp.example"); };
    set_infra_hooks(std::move(hooks));
    const CommandResult r = run("tab_create", json::object());
    set_infra_hooks({});
    ASSERT_TRUE(r.ok()) << r.error();
    auto t = tabs_state(*s_app).table.lock();
    const auto it = t->tabs.find(r->get<TabId>());
    ASSERT_NE(it, t->tabs.end());
    EXPECT_TRUE(it->second.url.startsWith(
        QStringLiteral("velok://app/newtab.html?host=corp.example&search=https")))
        << it->second.url.toStdString();
}

TEST_F(TabEngineTest, CreateAndNavigateResolveTypedText)
{
    const QString a = s_server->url("/a");
    const std::string host_port = a.mid(QStringLiteral("http://").size()).toStdString();
    auto stored_url = [&](TabId id) {
        auto t = tabs_state(*s_app).table.lock();
        auto it = t->tabs.find(id);
        return it == t->tabs.end() ? QString() : it->second.url;
    };
    struct Case
    {
        json args;
        QString url_start; // of the created tab's record; empty: the call fails
        const char *message_start;
    } cases[] = {
        { json::object(), QStringLiteral("velok://app/newtab.html?host=&search=https"), "" },
        { { { "url", "  " }, { "resolve", false } }, QStringLiteral("velok://app/newtab.html?"),
            "" },
        // Digits and dots before the port: plain http, as typed into the address bar.
        { { { "url", host_port } }, a, "" },
        { { { "url", "hello world" } }, QStringLiteral("https://findara.app/?value=hello+world"),
            "" },
        { { { "url", "@ai what is it" } }, QStringLiteral("https://chat.findara.app/?q=what+is+it"),
            "" },
        { { { "url", "x y" }, { "resolve", false } }, QString(), "Bad URL x y: " },
    };
    for (const Case &c : cases) {
        const CommandResult r = run("tab_create", c.args);
        if (c.url_start.isEmpty()) {
            ASSERT_FALSE(r.ok()) << c.args.dump();
            EXPECT_EQ(r.error().rfind(c.message_start, 0), 0u) << r.error();
            continue;
        }
        ASSERT_TRUE(r.ok()) << c.args.dump() << ": " << r.error();
        EXPECT_TRUE(stored_url(r->get<TabId>()).startsWith(c.url_start))
            << c.args.dump() << " → " << stored_url(r->get<TabId>()).toStdString();
        EXPECT_EQ(tabs_state(*s_app).table.lock()->active, r->get<TabId>());
    }

    // A background tab is navigated where it is; the active tab stays in front.
    const CommandResult bg = run("tab_create", { { "url", a.toStdString() }, { "active", false } });
    ASSERT_TRUE(bg.ok()) << bg.error();
    const TabId id = bg->get<TabId>();
    const auto active = tabs_state(*s_app).table.lock()->active;
    EXPECT_NE(active, id);
    ASSERT_TRUE(wait_until([&] { return loaded(id, "/a"); }));
    const CommandResult nav
        = run("tab_navigate", { { "id", id }, { "url", s_server->url("/b").toStdString() } });
    ASSERT_TRUE(nav.ok()) << nav.error();
    EXPECT_EQ(nav->get<TabId>(), id);
    EXPECT_TRUE(wait_until([&] { return loaded(id, "/b"); }));
    EXPECT_EQ(tabs_state(*s_app).table.lock()->active, active);

    EXPECT_EQ(run("tab_navigate", { { "id", 99999 }, { "url", "x.example" } }).error(),
        "Tab 99999 not found");
    EXPECT_EQ(
        run("tab_navigate", { { "url", " " }, { "resolve", false } }).error(), "URL is empty");
    EXPECT_EQ(*run("search_url", { { "query", "a b" } }), "https://findara.app/?value=a+b");
}

TEST_F(TabEngineTest, PageIconReachesTheTabList)
{
    const QString prefix = QStringLiteral("data:image/png;base64,");
    const std::string icon = (prefix + QString::fromLatin1(k_png.toBase64())).toStdString();
    const TabId id = open(s_server->url("/icon"));
    ASSERT_TRUE(wait_until([&] { return loaded(id, "/icon") && listed(id)["favicon"] == icon; }))
        << listed(id).dump();
    EXPECT_EQ(listed(id)["title"], "Icon");
    // A candidate that fails is skipped for the next one; both went out as requests.
    const TabId two = open(s_server->url("/missing-first"));
    ASSERT_TRUE(wait_until([&] { return listed(two)["favicon"] == icon; })) << listed(two).dump();
    EXPECT_GE(s_server->count("/gone.svg"), 1);

    // Another origin's page clears the icon when its load starts.
    view(id)->load(QUrl(s_server->url("/c", "localhost")));
    ASSERT_TRUE(wait_until([&] {
        const json t = listed(id);
        return t["loading"] == false && t["title"] == "Page C";
    }));
    EXPECT_EQ(listed(id)["favicon"], "");
}

TEST_F(TabEngineTest, OtherProgramsSchemesOpenOnlyOnAUserClick)
{
    OpenerProbe probe;
    QDesktopServices::setUrlHandler(QStringLiteral("velok-probe"), &probe, "open");
    const TabId id = open(s_server->url("/external"));
    ASSERT_TRUE(wait_until([&] { return loaded(id, "/external"); }));
    ASSERT_TRUE(wait_until([&] { return tabs_state(*s_app).table.lock()->shown == id; }));
    // A script sends the page to another program's scheme, twice over: nothing opens. Each
    // try ends when the engine stops the load of that address.
    QObject listening;
    QStringList ended;
    QObject::connect(view(id)->page(), &QWebEnginePage::loadingChanged, &listening,
        [&ended](const QWebEngineLoadingInfo &info) {
            if (info.status() != QWebEngineLoadingInfo::LoadStartedStatus)
                ended.append(info.url().toString());
        });
    for (const auto &[script, address] :
        { std::pair { "location.href = 'velok-probe:script'; 1", "velok-probe:script" },
            std::pair { "document.getElementById('ext').click(); 1", "velok-probe:clicked" } }) {
        ASSERT_TRUE(run("tab_eval", { { "id", id }, { "script", script } }).ok());
        EXPECT_TRUE(wait_until([&] { return ended.contains(QLatin1String(address)); }, 10000))
            << script << ": " << ended.join(u' ').toStdString();
        ended.clear();
    }
    EXPECT_TRUE(probe.opened.isEmpty()) << probe.opened.value(0).toString().toStdString();
    // The user's own click does.
    QWidget *target = view(id)->focusProxy() ? view(id)->focusProxy() : view(id);
    QTest::mouseClick(target, Qt::LeftButton, {}, QPoint(20, 20));
    EXPECT_TRUE(wait_until([&] { return !probe.opened.isEmpty(); }, 10000));
    EXPECT_EQ(probe.opened.value(0), QUrl(QStringLiteral("velok-probe:clicked")));
    EXPECT_TRUE(loaded(id, "/external")) << "the tab stays on its page";
    QDesktopServices::unsetUrlHandler(QStringLiteral("velok-probe"));
}

TEST_F(TabEngineTest, DownloadFromALinkLeavesTheTabAndTheHistoryOnThePage)
{
    const TabId id = open(s_server->url("/download"));
    ASSERT_TRUE(wait_until([&] { return loaded(id, "/download"); }));
    const std::string page = s_server->url("/download").toStdString();
    const std::string file = s_server->url("/report.bin").toStdString();
    s_updates.lock()->clear();
    // Heard after the tab's own handler, which was connected first.
    auto file_load_ended = std::make_shared<bool>(false);
    const auto watching = QObject::connect(view(id)->page(), &QWebEnginePage::loadingChanged,
        view(id), [file_load_ended](const QWebEngineLoadingInfo &info) {
            if (info.url().path() == QLatin1String("/report.bin")
                && info.status() != QWebEngineLoadingInfo::LoadStartedStatus)
                *file_load_ended = true;
        });
    QPointer<QWebEngineDownloadRequest> download;
    bool asked = false;
    const auto requested
        = QObject::connect(view(id)->page()->profile(), &QWebEngineProfile::downloadRequested,
            view(id), [&download, &asked](QWebEngineDownloadRequest *r) {
                download = r;
                asked = true;
            });
    ASSERT_TRUE(run(
        "tab_eval", { { "id", id }, { "script", "document.getElementById('file').click(); 1" } })
                    .ok());
    ASSERT_TRUE(wait_until([&] { return s_server->count("/report.bin") > 0; }));
    // The engine's load of the file ends once it has become a download.
    ASSERT_TRUE(wait_until([&] { return *file_load_ended; }));
    QObject::disconnect(watching);
    for (const json &u : *s_updates.lock()) {
        for (const json &tab : u["tabs"]) {
            if (tab["id"] == id) {
                EXPECT_EQ(tab["url"], page) << "an update showed another address";
            }
        }
    }
    EXPECT_TRUE(loaded(id, "/download"));
    const json visits = s_state->history->query_history("", std::nullopt, 0, 500)["items"];
    bool page_visited = false;
    for (const json &v : visits) {
        EXPECT_NE(v["url"], file) << "a visit to the download";
        page_visited = page_visited || v["url"] == page;
    }
    EXPECT_TRUE(page_visited);
    // The engine asks about the download after the load has ended, and the tab's guard stops
    // it (a script's click); the case waits until the engine has finished with it. A request
    // still being wound up on the engine's threads when the program goes makes this Qt crash on
    // the way out.
    EXPECT_TRUE(wait_until([&] { return asked && (!download || download->isFinished()); }));
    QObject::disconnect(requested);
}

TEST_F(TabEngineTest, StartPagesFollowAnAppearanceChange)
{
    test::TempFolder t;
    s_state->settings = std::make_shared<core::Locked<settings::SettingsStore>>(
        settings::load_settings(t.file("settings.json"), t.file("llm-key")));
    settings::register_settings_commands();
    // The UI page's address, as its start reports it: the base of the program's own pages.
    s_state->ui_url.set(QStringLiteral("velok://app/index.html"));
    auto stored_url = [&](TabId id) {
        auto table = tabs_state(*s_app).table.lock();
        auto it = table->tabs.find(id);
        return it == table->tabs.end() ? QString() : it->second.url;
    };
    const TabId first = open(newtab_url(*s_app));
    const TabId second = open(home_url(*s_app), false);
    const TabId site = open(s_server->url("/a"), false);
    ASSERT_TRUE(wait_until([&] { return loaded(site, "/a"); }));
    ASSERT_TRUE(wait_until([&] { return !listed(first)["loading"].get<bool>(); }));
    ASSERT_TRUE(run("tab_eval", { { "id", site }, { "script", "window.kept = 7; 1" } }).ok());

    const CommandResult r = run(
        "settings_update", { { "patch", { { "accent", "#123456" }, { "language", "de" } } } });
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ((*r)["accent"], "#123456");
    EXPECT_TRUE(wait_until([&] {
        return stored_url(first).contains(QStringLiteral("accent=%23123456"))
            && stored_url(first).contains(QStringLiteral("language=de"))
            && stored_url(second).contains(QStringLiteral("de"));
    })) << stored_url(first).toStdString()
        << " / " << stored_url(second).toStdString();
    // The web site was left as it was: not reloaded.
    const CommandResult kept = run("tab_eval", { { "id", site }, { "script", "window.kept" } });
    ASSERT_TRUE(kept.ok()) << kept.error();
    EXPECT_EQ(*kept, 7);

    // The noise switch is announced only when it changes.
    s_noise.lock()->clear();
    ASSERT_TRUE(run("settings_update", { { "patch", { { "noiseSuppression", true } } } }).ok());
    // Announced from inside the command: once it has answered, it has decided.
    ASSERT_TRUE(run("settings_update", { { "patch", { { "noiseSuppression", false } } } }).ok());
    EXPECT_EQ(s_noise.get(), std::vector<json> { json(false) });
    s_state->settings.reset();
}

TEST_F(TabEngineTest, PageOpensATabOnlyOnItsUsersClickAndOneForEachClick)
{
    const std::size_t before = order().size();
    const TabId id = open(s_server->url("/flood"));
    // The page starts its flood while it loads: on a busy machine that takes a while.
    ASSERT_TRUE(wait_until([&] { return loaded(id, "/flood"); }, 30000));
    ASSERT_TRUE(wait_until([&] { return tabs_state(*s_app).table.lock()->shown == id; }));
    test::PageDriver page;
    ASSERT_TRUE(page.connect(g_debug_port, QStringLiteral("/flood"))) << page.last_error();
    // 10,000 requests, 100 windows of the engine's own, 100 clicks a script made on a link that
    // asks for a new tab and a window from a frame, with nobody there: not one tab.
    ASSERT_TRUE(page.wait_for(QStringLiteral("window.asked === 1"), 30000));
    ASSERT_TRUE(calls_settled(id));
    EXPECT_EQ(order().size(), before + 1) << "only the page's own tab";
    EXPECT_FALSE(arrived("tab_open_link").empty()) << "the requests did reach the command";

    // The user's click, through the engine's input as the user's own: all of it once more, and
    // exactly one tab.
    ASSERT_TRUE(page.wait_for(test::input_taken_script()));
    // The click is answered once its handler, the whole flood, has run: 1.3-1.6 s on a machine
    // at load 10, several times that on a busy one.
    ASSERT_TRUE(page.click(150, 100, 30000)) << page.last_error();
    ASSERT_TRUE(page.wait_for(QStringLiteral("window.asked === 2"), 30000));
    EXPECT_TRUE(wait_until([&] { return order().size() == before + 2; }));
    ASSERT_TRUE(calls_settled(id));
    EXPECT_EQ(order().size(), before + 2);
    const auto next = tab_after(id);
    ASSERT_TRUE(next);
    EXPECT_GT(*next, id);
}

TEST_F(TabEngineTest, PageOpensOnlyWebAndBlankPagesInTabs)
{
    const TabId id = open(s_server->url("/opener"));
    ASSERT_TRUE(wait_until([&] { return loaded(id, "/opener"); }));
    ASSERT_TRUE(wait_until([&] { return tabs_state(*s_app).table.lock()->shown == id; }));
    test::PageDriver page;
    ASSERT_TRUE(page.connect(g_debug_port, QStringLiteral("/opener"))) << page.last_error();
    ASSERT_TRUE(page.wait_for(test::input_taken_script()));
    const std::string web = s_server->url("/c?web").toStdString();
    const QString refused = QStringLiteral("a page's new window refused: ");
    const struct
    {
        const char *button;
        int y;
        std::string opens; // the address of the tab it opens; empty: none
        QString refusal; // the line that tells of its refusal
        const char *link_refusal = nullptr; // the link command's answer that refuses it first
    } cases[] = {
        { "a data: document", 20, "", refused + "data:" },
        { "the program's own page", 70, "", refused + "velok://app/newtab.html" },
        { "a local file", 120, "",
            QStringLiteral("Not allowed to load local resource: file:///etc/hostname") },
        // The link command refuses it; the page's fallback to a window of the engine's own then
        // meets the engine's mark for an address it will not carry. That fallback spends an
        // activation when it comes, so the next click waits for it.
        { "an address past the engine's limit", 170, "", refused + "about:blank#blocked",
            "the address is too long" },
        { "a blank page", 220, "about:blank", {} },
        { "a web page", 270, web, {} },
    };
    auto refused_links = [](const char *error) {
        const auto all = answered("tab_open_link");
        return error ? std::count_if(
                   all.begin(), all.end(), [&](const Answered &a) { return a.error == error; })
                     : 0;
    };
    const test::LogWatch log;
    auto tab_urls = [] {
        std::map<TabId, std::string> urls;
        for (const auto &[tab, record] : tabs_state(*s_app).table.lock()->tabs)
            urls[tab] = record.url.toStdString();
        return urls;
    };
    for (const auto &c : cases) {
        const auto before = tab_urls();
        auto added = [&] {
            std::vector<std::string> urls;
            for (const auto &[tab, url] : tab_urls())
                if (!before.count(tab))
                    urls.push_back(url);
            return urls;
        };
        const int refusals = log.count(c.refusal);
        const auto link_refusals = refused_links(c.link_refusal);
        ASSERT_TRUE(page.click(150, c.y)) << page.last_error();
        if (!c.opens.empty()) {
            EXPECT_TRUE(wait_until([&] { return added() == std::vector<std::string> { c.opens }; }))
                << c.button;
            continue;
        }
        if (c.link_refusal) {
            EXPECT_TRUE(wait_until([&] { return refused_links(c.link_refusal) > link_refusals; }))
                << c.button;
        }
        // The window is refused, by the program or by the engine, which says so.
        EXPECT_TRUE(log.wait_for(c.refusal, refusals + 1))
            << c.button << ": " << log.lines().join(u'\n').right(2000).toStdString();
        const auto urls = added();
        EXPECT_TRUE(urls.empty()) << c.button << ": " << (urls.empty() ? "" : urls[0]);
    }
}

// Last: the flood of requests leaves the engine slow for a while.
TEST_F(TabEngineTest, HostilePageReachesNothingButThePageCommands)
{
    const TabId id = open(s_server->url("/a"));
    ASSERT_TRUE(wait_until([&] { return loaded(id, "/a"); }));
    // The page's world holds neither the bridge nor its transport.
    EXPECT_EQ(*run("tab_eval",
                  { { "id", id },
                      { "script",
                          "JSON.stringify([typeof __VELOK__, typeof qt, typeof __velok, "
                          "typeof __velokLinks, typeof __velokPasswords])" } }),
        json({ "undefined", "undefined", "undefined", "undefined", "undefined" }));

    json names = json::array();
    for (std::string_view name : kernel::command_names())
        names.push_back(std::string(name));
    // Every command of the catalogue, sent to the bridge's half of the page script in every
    // shape the page can think of, and links to what is no web page. The link commands that
    // arrive are refused here: a hundred tabs would only slow the engine down.
    s_arrived.lock()->clear();
    s_answered.lock()->clear();
    s_refuse_links = true;
    const QString script = QStringLiteral(R"((function () {
  var names = %1, n = 0, replies = [];
  window.addEventListener('velok-page-reply', function (e) { replies.push(JSON.parse(e.detail)); });
  function send(body) {
    window.dispatchEvent(new CustomEvent('velok-page-request',
      { cancelable: true, detail: JSON.stringify(body) }));
  }
  names.forEach(function (c) {
    send({ id: ++n, kind: c, args: {} });
    send({ id: ++n, cmd: c, args: { url: 'https://x.example/' } });
    send({ id: ++n, kind: 'open', cmd: c, url: 'https://x.example/', args: { id: 1 } });
  });
  ['velok://app/index.html', 'file:///etc/passwd', 'javascript:alert(1)', 'mailto:a@b.c']
    .forEach(function (u) { send({ id: ++n, kind: 'open', url: u }); });
  send({ id: ++n, kind: 'mic', active: true, cmd: 'password_query' });
  window.__sent = n;
  window.__replies = replies;
  return n;
})())")
                               .arg(QString::fromStdString(names.dump()));
    const CommandResult sent
        = run("tab_eval", { { "id", id }, { "script", script.toStdString() } });
    ASSERT_TRUE(sent.ok()) << sent.error();
    ASSERT_TRUE(wait_until([&] {
        const CommandResult r
            = run("tab_eval", { { "id", id }, { "script", "window.__replies.length" } });
        return r.ok() && *r == *sent;
    })) << "every request is answered";
    // Only the two page commands of the page script's requests reached the dispatcher, with
    // the arguments the bridge's half made: web links only, and nothing else of the request.
    std::set<std::string> reached;
    for (const Arrived &a : *s_arrived.lock()) {
        reached.insert(a.cmd);
        EXPECT_EQ(a.label, QStringLiteral("tab-%1").arg(id));
        if (a.cmd == "tab_open_link")
            EXPECT_EQ(a.args, json({ { "url", "https://x.example/" }, { "active", true } }));
        else
            EXPECT_EQ(a.args, json({ { "active", true } }));
    }
    EXPECT_EQ(reached, (std::set<std::string> { "tab_open_link", "mic_state" }));
    EXPECT_EQ(arrived("tab_open_link").size(), names.size());
    s_refuse_links = false;

    // The bridge's own world in a tab is a page's too: of the whole catalogue only the page
    // commands pass the access check.
    s_arrived.lock()->clear();
    s_answered.lock()->clear();
    ASSERT_TRUE(bridge_world_eval(id,
        QStringLiteral("window.__settled = 0; %1.forEach((c) => __VELOK__.invoke(c, "
                       "{}).catch(() => {}).finally(() => __settled++)); 1")
            .arg(QString::fromStdString(names.dump())))
                    .ok());
    const std::set<std::string> page_commands = { "tab_open_link", "password_query",
        "password_offer", "password_submitted", "mic_state", "voice_audio", "voice_page_state" };
    auto reached_now = [] {
        std::set<std::string> r;
        for (const Arrived &a : *s_arrived.lock())
            r.insert(a.cmd);
        return r;
    };
    EXPECT_TRUE(wait_until([&] { return reached_now() == page_commands; }));
    // Every call is answered, the refused ones too.
    EXPECT_TRUE(wait_until([&] {
        const auto settled = bridge_world_eval(id, QStringLiteral("window.__settled"));
        return settled.ok() && *settled == json(names.size());
    }));
    // Each call was let through or refused before it was answered, and every one has been:
    // nothing else can come later.
    EXPECT_EQ(reached_now(), page_commands);
}

} // namespace
} // namespace velok::tabs

#include "tab_engine_test.moc"
