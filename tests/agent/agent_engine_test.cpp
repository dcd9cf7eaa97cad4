// The agent's commands as the UI page calls them: through its bridge, the dispatcher and a
// channel of the page, against a loopback chat endpoint.
#include <QApplication>
#include <QBuffer>
#include <QFileDialog>
#include <QImage>
#include <QLineEdit>

#include <gtest/gtest.h>

#include "agent/agent_commands.h"
#include "agent/llm_aborts.h"
#include "agent/session_store.h"
#include "context/assets.h"
#include "fakes/chat_server.h"
#include "host/access.h"
#include "host/app_host.h"
#include "host/runtime.h"
#include "host/scheme.h"
#include "kernel/app_state.h"
#include "kernel/dispatcher.h"
#include "kernel/popup_state.h"
#include "kernel/webview_setup.h"
#include "settings/fake_protection.h"
#include "settings/settings_apply.h"
#include "settings/settings_store.h"
#include "settings/vault.h"
#include "shell/app_commands.h"
#include "shell/main_window.h"
#include "shell/setup.h"
#include "shell/ui_ready_commands.h"
#include "support/page_script.h"
#include "support/temp_folder.h"

using namespace velok;
using test::await_page;
using test::ChatServer;
using test::wait_until;

namespace {

// The initializer of this namespace-scope constant runs before main's body, so the scheme is
// registered before a QApplication made there exists. The value itself is just a carrier for the
// call.
const bool g_scheme = [] {
    host::register_app_scheme();
    return true;
}();

// The page's objects come back with their members in another order.
nlohmann::json unordered(const json &value)
{
    // nlohmann::json keeps object members sorted by key, so after this round trip {status, body,
    // aborted} equals {aborted, body, status}. The order of array elements still counts.
    return nlohmann::json::parse(value.dump());
}

// Streams one request from the page and collects its channel's messages until the end marker
// (or a pause after the command settled): {result or error, messages, ended}.
const char *k_stream = R"((async () => {
  const got = [];
  const ch = new __VELOK__.Channel((m) => got.push(m));
  window.__streamGot = got;
  let result = null, error = null;
  try {
    result = await __VELOK__.invoke('llm_stream', { requestId: %1, body: %2, onChunk: ch });
  } catch (e) { error = String(e); }
  const ended = () => got.length && got[got.length - 1] === __VELOK__.END;
  for (let i = 0; i < 50 && !ended(); i++) await new Promise((r) => setTimeout(r, 20));
  return { result, error, messages: got.filter((m) => m !== __VELOK__.END),
           ends: got.filter((m) => m === __VELOK__.END).length };
})())";

// One program serves the whole suite: the server, the state, the host and its window are built
// once and shared by the tests. So a test sets the server replies it needs and puts back the
// settings it changes. Commands go in through stream() or call(), which run script in the UI page;
// a fulfilled promise comes back as {"ok": ...} and a rejected one as {"err": ...}.
class AgentThroughBridge : public ::testing::Test
{
protected:
    // The order matters here. The fake protection is in place before the vault key is loaded, the
    // state is filled before the host gets it, and the commands are registered before the window
    // with its calling page is created. An ASSERT that fails leaves this function at once.
    static void SetUpTestSuite()
    {
        host::Runtime::instance().start();
        ASSERT_TRUE(shell::install_command_authority().ok());
        // The platform's own file dialog cannot be driven from here; Qt's can.
        QCoreApplication::setAttribute(Qt::AA_DontUseNativeDialogs, true);
        s_fake = new test::FakeProtectionScope;
        s_folder = new test::TempFolder;
        QDir().mkpath(s_folder->file("secure"));
        settings::load_vault_key(s_folder->file("secure"), s_folder->file("vault.log"), {});
        s_server = new ChatServer;

        s_state = new kernel::AppState;
        s_state->popup = std::make_shared<kernel::PopupState>();
        settings::SettingsStore store;
        // The trailing slash is deliberate: the streaming test expects the path
        // /v1/chat/completions, with a single slash at the join.
        store.settings.llm_base_url = s_server->url("/v1/").toStdString();
        store.settings.llm_api_key = "sk-saved";
        s_state->settings = std::make_shared<core::Locked<settings::SettingsStore>>(store);
        s_state->llm_aborts = std::make_shared<agent::LlmAborts>();
        s_state->sessions = agent::load_sessions(s_folder->file("chat"));
        s_app = new host::AppHost(context::AssetTable::embedded());
        s_app->manage(s_state);
        shell::register_shell_commands();
        shell::register_app_commands();
        agent::register_agent_commands();
        kernel::install_dispatcher(*s_app);
        kernel::configure_new_webviews(*s_app);
        ASSERT_TRUE(shell::create_main_window(*s_app).ok());
        s_app->window(QStringLiteral("main"))->show();
        json ready;
        ASSERT_TRUE(wait_until(
            [&] {
                // The window exists before its page has loaded, so the page is asked again until
                // the bridge answers. The script touches __VELOK__ itself and can yield "function"
                // only when the bridge and its Channel class are there.
                ready = await_page(
                    ui(), QStringLiteral("Promise.resolve(typeof __VELOK__.Channel)"), -1, 3000);
                return ready == json({ { "ok", "function" } });
            },
            30000))
            << ready.dump();
    }
    static void TearDownTestSuite()
    {
        // The host goes first, while the runtime and the server it talks to still exist; the
        // folder and the fake protection go last, in reverse order of their making.
        delete s_app;
        host::Runtime::instance().stop();
        delete s_server;
        delete s_folder;
        delete s_fake;
    }

public:
    // Public because start_pick(), a free function, needs the page too.
    static host::WebView *ui() { return s_app->webview(QStringLiteral("ui")); }

protected:
    // Both arguments are dumped as JSON strings, which gives quoted and escaped script literals;
    // the body thus reaches the command as text, not as an object. The script catches a failed
    // invoke and returns it as "error", so an outcome of the command arrives under "ok". If the
    // script itself gives no "ok", the result is null, which is_object() tells apart.
    static json stream(const char *id, const char *body = R"({"model":"m","stream":true})")
    {
        const QString script = QString::fromUtf8(k_stream).arg(
            QString::fromStdString(json(id).dump()), QString::fromStdString(json(body).dump()));
        return await_page(ui(), script, -1, 20000).value("ok", json());
    }

    // The command name becomes a quoted string and args an object literal in the script. The raw
    // {"ok"} or {"err"} wrapper is returned, so tests can compare failures as well.
    static json call(const char *cmd, const json &args)
    {
        return await_page(ui(),
            QStringLiteral("__VELOK__.invoke(%1, %2)")
                .arg(QString::fromStdString(json(cmd).dump()), QString::fromStdString(args.dump())),
            -1, 20000);
    }

    static inline test::FakeProtectionScope *s_fake = nullptr;
    static inline test::TempFolder *s_folder = nullptr;
    static inline ChatServer *s_server = nullptr;
    static inline kernel::AppState *s_state = nullptr;
    static inline host::AppHost *s_app = nullptr;
};

TEST_F(AgentThroughBridge, TheReplyStreamsThroughThePagesChannelToItsEnd)
{
    // The word is split over two events and is not ASCII, so both the joining of pieces and the
    // UTF-8 text are put to the test.
    s_server->set("/v1/chat/completions",
        ChatServer::events({ R"({"choices":[{"delta":{"content":"Здра"}}]})",
                               R"({"choices":[{"delta":{"content":"вствуйте"}}]})", "[DONE]" },
            60));
    const json got = stream("r1_0");
    ASSERT_TRUE(got.is_object()) << got.dump();
    // The body is empty on success because the text has already gone through the channel.
    EXPECT_EQ(unordered(got["result"]),
        unordered({ { "status", 200 }, { "body", "" }, { "aborted", false } }))
        << got.dump();
    // How the stream is cut into channel messages is not fixed, so the test compares the joined
    // text rather than single messages.
    std::string all;
    for (const json &m : got["messages"])
        all += m.get<std::string>();
    EXPECT_EQ(all,
        "data: {\"choices\":[{\"delta\":{\"content\":\"Здра\"}}]}\n\n"
        "data: {\"choices\":[{\"delta\":{\"content\":\"вствуйте\"}}]}\n\ndata: [DONE]\n\n");
    EXPECT_EQ(got["ends"], 1);
    // The saved base's trailing "/" goes; the saved key goes with it.
    const ChatServer::Request &req = s_server->requests().back();
    EXPECT_EQ(req.path, "/v1/chat/completions");
    EXPECT_EQ(req.headers.value("authorization"), "Bearer sk-saved");
    EXPECT_EQ(req.body, R"({"model":"m","stream":true})");
    // A finished request must leave the abort table, or its id would stay behind as if it were
    // still running.
    EXPECT_FALSE(s_state->llm_aborts->contains("r1_0"));
}

TEST_F(AgentThroughBridge, AnAbortFromThePageStopsTheStreamMidway)
{
    // The first chunk at once, the others held far beyond the test's waits: only the abort can
    // end this stream while the test looks.
    ChatServer::Reply chunks = ChatServer::events({ "1", "2", "3", "4", "5", "6", "7", "8" });
    // Index 1 is the second piece. Its two minutes are well over the 20 seconds given to the waits
    // below, and the later pieces come behind it.
    chunks.pieces[1].delay_ms = 120000;
    s_server->set("/v1/chat/completions", chunks);
    // Starts the stream without waiting, aborts it once its first chunk is in.
    ASSERT_EQ(await_page(ui(),
                  QString::fromUtf8(k_stream)
                          .arg(QStringLiteral("'r2'"), QStringLiteral("'{}'"))
                          .replace(QStringLiteral("(async () => {"),
                              QStringLiteral("window.__run = (async () => {"))
                      + QStringLiteral(", true")),
        json({ { "ok", true } }));
    // An async function runs up to its first await at once, so __streamGot is already this
    // stream's own empty list and not one left by an earlier test. A length of exactly 1 means the
    // first chunk is in and the second is still held.
    ASSERT_TRUE(wait_until([] {
        return await_page(
                   ui(), QStringLiteral("Promise.resolve((window.__streamGot || []).length)"))
            == json({ { "ok", 1 } });
    }));
    EXPECT_EQ(call("llm_abort", { { "requestId", "r2" } }), json({ { "ok", nullptr } }));
    // The start script stored its promise in window.__run and itself gave true, which let the test
    // go on while the stream ran. Only now is the promise awaited.
    const json got
        = await_page(ui(), QStringLiteral("window.__run"), -1, 20000).value("ok", json());
    // An abort is a normal result, not an error. The status is 200 because the reply had begun
    // before it was stopped.
    EXPECT_EQ(unordered(got["result"]),
        unordered({ { "status", 200 }, { "body", "" }, { "aborted", true } }))
        << got.dump();
    // No end marker follows an abort, so the script goes through its full 50 waits of 20 ms, about
    // a second, before it returns.
    EXPECT_EQ(got["ends"], 0);
    EXPECT_LT(got["messages"].size(), 8u);
    EXPECT_GE(got["messages"].size(), 1u);
    EXPECT_FALSE(s_state->llm_aborts->contains("r2"));
    // An id that runs nowhere is no failure.
    EXPECT_EQ(call("llm_abort", { { "requestId", "r2" } }), json({ { "ok", nullptr } }));
}

TEST_F(AgentThroughBridge, FailuresArriveAsMessagesAndBadArgumentsNeverRun)
{
    s_server->set("/v1/chat/completions",
        ChatServer::json_reply(429, R"({"error":{"message":"slow down"}})"));
    // An HTTP error does not reject the call: the status and the error text come back in the
    // result, and the channel gets neither chunks nor an end marker.
    const json limited = stream("r3");
    EXPECT_EQ(unordered(limited["result"]),
        unordered({ { "status", 429 }, { "body", R"({"error":{"message":"slow down"}})" },
            { "aborted", false } }));
    EXPECT_TRUE(limited["messages"].empty());
    EXPECT_EQ(limited["ends"], 0);

    // The call below leaves out onChunk. An unchanged request count shows that it was refused
    // before anything reached the server.
    const auto requests = s_server->requests().size();
    const json missing = call("llm_stream", { { "requestId", "r4" }, { "body", "{}" } });
    ASSERT_TRUE(missing.contains("err")) << missing.dump();
    EXPECT_EQ(s_server->requests().size(), requests);

    // Each lock is a temporary that ends with its statement, so none is held while the command
    // runs. The saved base is put back before the checks, since later tests share these settings.
    const std::string saved = s_state->settings->lock()->settings.llm_base_url;
    s_state->settings->lock()->settings.llm_base_url = "";
    const json unbuilt = stream("r5");
    s_state->settings->lock()->settings.llm_base_url = saved;
    // This failure comes before there is a reply, so invoke rejects and the script's catch turns
    // it into "error". The id must not stay in the abort table on this path either.
    EXPECT_EQ(unbuilt["error"], "builder error") << unbuilt.dump();
    EXPECT_FALSE(s_state->llm_aborts->contains("r5"));
}

TEST_F(AgentThroughBridge, TheModelListUsesTheSavedKeyOnlyForTheSavedBase)
{
    s_server->set("/v1/models",
        ChatServer::json_reply(200, R"({"data":[{"id":"zeta"},{"id":"alpha"},{"id":"zeta"}]})"));
    // Spaces and extra slashes do not make another base: " .../v1// " still counts as the saved
    // ".../v1/", so the empty key is filled with the saved one. The ids zeta, alpha, zeta come
    // back sorted and without the duplicate.
    const json listed = call("llm_models",
        { { "baseUrl", " " + s_server->url("/v1//").toStdString() + " " }, { "apiKey", "" } });
    EXPECT_EQ(listed, json({ { "ok", json::array({ "alpha", "zeta" }) } })) << listed.dump();
    EXPECT_EQ(s_server->requests().back().headers.value("authorization"), "Bearer sk-saved");

    // The same endpoint under another name ("localhost") is not the saved base.
    ChatServer::Request seen;
    // The request reaches the same server through the same port, yet the saved key must stay out
    // of it because the base is written differently. With an empty key no authorization header is
    // sent at all; a typed key goes to whichever base was given.
    const std::string other = "http://localhost:" + std::to_string(s_server->port()) + "/v1";
    ASSERT_TRUE(call("llm_models", { { "baseUrl", other }, { "apiKey", "" } }).contains("ok"));
    EXPECT_FALSE(s_server->requests().back().headers.contains("authorization"));
    ASSERT_TRUE(
        call("llm_models", { { "baseUrl", other }, { "apiKey", "sk-typed" } }).contains("ok"));
    EXPECT_EQ(s_server->requests().back().headers.value("authorization"), "Bearer sk-typed");

    s_server->set("/bad/models", ChatServer::json_reply(401, R"({"error":{"message":"no"}})"));
    const json refused = call(
        "llm_models", { { "baseUrl", s_server->url("/bad").toStdString() }, { "apiKey", "x" } });
    // The message is put together from the full address, the status line and the text inside the
    // error body, here "no".
    EXPECT_EQ(refused,
        json({ { "err", s_server->url("/bad/models").toStdString() + ": 401 Unauthorized no" } }));
}

TEST_F(AgentThroughBridge, ChatsAreSavedListedReadAndDeleted)
{
    // The log has one entry and the messages none, so the count of 1 in the list below follows the
    // log.
    const json session = { { "id", "lq2x9a1b-x1" }, { "title", "Погода" }, { "created", 1 },
        { "updated", 2 }, { "log", json::array({ { { "type", "user" }, { "text", "?" } } }) },
        { "messages", json::array() } };
    EXPECT_EQ(call("session_save", { { "session", session } }), json({ { "ok", nullptr } }));
    // The list carries a summary of a chat, without its log and messages; session_get gives the
    // chat itself.
    EXPECT_EQ(unordered(call("sessions_list", json::object())),
        unordered({ { "ok",
            json::array({ { { "count", 1 }, { "created", 1 }, { "id", "lq2x9a1b-x1" },
                { "title", "Погода" }, { "updated", 2 } } }) } }));
    const json back = call("session_get", { { "id", "lq2x9a1b-x1" } });
    EXPECT_EQ(back["ok"]["title"], "Погода");
    // An id with path parts is refused with an error, and the empty list at the end shows that
    // nothing was stored for it.
    EXPECT_EQ(call("session_save", { { "session", { { "id", "../x" } } } }),
        json({ { "err", "bad session id" } }));
    EXPECT_EQ(call("session_delete", { { "id", "lq2x9a1b-x1" } }), json({ { "ok", nullptr } }));
    // Reading a deleted chat gives null and not an error.
    EXPECT_EQ(call("session_get", { { "id", "lq2x9a1b-x1" } }), json({ { "ok", nullptr } }));
    EXPECT_EQ(call("sessions_list", json::object()), json({ { "ok", json::array() } }));
}

TEST_F(AgentThroughBridge, FilesArriveByPathAndAsDataUrls)
{
    QImage image(3000, 600, QImage::Format_RGB32);
    image.fill(Qt::darkGreen);
    QBuffer buffer;
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    const std::string data_url = "data:image/png;base64," + buffer.data().toBase64().toStdString();
    const json pasted
        = call("agent_file_data", { { "name", "image-1.png" }, { "data", data_url } });
    // The answer to an image can be very long, so a failure prints just its first 300 bytes.
    ASSERT_TRUE(pasted.contains("ok")) << pasted.dump().substr(0, 300);
    EXPECT_EQ(pasted["ok"]["kind"], "image");
    EXPECT_EQ(pasted["ok"]["name"], "image-1.png");
    EXPECT_TRUE(pasted["ok"]["id"].get<std::string>().starts_with("att-"));
    // "@" is outside the base64 alphabet, so the whole call fails.
    const json bad = call(
        "agent_file_data", { { "name", "x.png" }, { "data", "data:image/png;base64,@@@@" } });
    EXPECT_TRUE(bad.contains("err")) << bad.dump();

    const QString text = s_folder->write("notes.txt", "заметки");
    // One bad path does not fail the call: the answers keep the order of the paths, and the
    // missing file gets an entry with a note.
    const json read = call("agent_read_files",
        { { "paths",
            json::array({ text.toStdString(), s_folder->file("missing.txt").toStdString() }) } });
    ASSERT_TRUE(read.contains("ok")) << read.dump();
    ASSERT_EQ(read["ok"].size(), 2u);
    EXPECT_EQ(read["ok"][0]["text"], "заметки");
    EXPECT_EQ(read["ok"][1]["note"], "No such file or directory");
    EXPECT_EQ(call("agent_read_files", { { "paths", json::array() } }),
        json({ { "ok", json::array() } }));
}

// Calls `agent_pick_files` from the page without waiting, and gives its dialog once it is shown.
QFileDialog *start_pick()
{
    // The comma expression gives true instead of the promise. Awaiting the promise here would
    // hang, as it settles only after the dialog is closed, which is the caller's next step.
    const json started = await_page(AgentThroughBridge::ui(),
        QStringLiteral("window.__picked = __VELOK__.invoke('agent_pick_files', {}), true"));
    EXPECT_EQ(started, json({ { "ok", true } }));
    QFileDialog *found = nullptr;
    // The dialog is found by object name among the live widgets, and the visibility check passes
    // over a closed one from an earlier round. If none appears in time the result is null, so
    // callers assert on it.
    wait_until([&] {
        for (QWidget *w : QApplication::allWidgets())
            if (auto *d = qobject_cast<QFileDialog *>(w);
                d && d->isVisible() && d->objectName() == QLatin1String("agent-pick-files"))
                found = d;
        return found != nullptr;
    });
    return found;
}

TEST_F(AgentThroughBridge, ThePickDialogCoversThePageAndGivesTheChosenFiles)
{
    const QString chosen = s_folder->write("picked.md", "# picked");
    // The cancelled round comes first: it must give an empty list, not an error, and leave the
    // program able to open the dialog again.
    for (bool accept : { false, true }) {
        QFileDialog *dialog = start_pick();
        ASSERT_TRUE(dialog);
        EXPECT_EQ(dialog->windowTitle(),
            settings::localize(*s_state, QStringLiteral("Выберите файлы для Zarn")));
        EXPECT_TRUE(s_state->view_cover.hidden());
        if (accept) {
            // As a user types it: the name field holds the focus, so selectFile would not fill it.
            auto *name = dialog->findChild<QLineEdit *>(QStringLiteral("fileNameEdit"));
            ASSERT_TRUE(name);
            name->setText(chosen);
            QMetaObject::invokeMethod(dialog, "accept"); // protected in QFileDialog
        } else {
            dialog->reject();
        }
        const json picked = await_page(ui(), QStringLiteral("window.__picked"), -1, 20000);
        // The cover has to be lifted by the time the page has its answer, whichever way the dialog
        // was closed.
        EXPECT_FALSE(s_state->view_cover.hidden());
        if (!accept) {
            EXPECT_EQ(picked, json({ { "ok", json::array() } }));
            continue;
        }
        ASSERT_TRUE(picked.contains("ok")) << picked.dump();
        ASSERT_EQ(picked["ok"].size(), 1u);
        EXPECT_EQ(picked["ok"][0]["name"], "picked.md");
        EXPECT_EQ(picked["ok"][0]["text"], "# picked");
    }
    // A view the UI had hidden stays hidden after the dialog.
    s_state->view_cover.set_ui_hidden(true);
    QFileDialog *dialog = start_pick();
    ASSERT_TRUE(dialog);
    dialog->reject();
    EXPECT_EQ(await_page(ui(), QStringLiteral("window.__picked"), -1, 20000),
        json({ { "ok", json::array() } }));
    // The dialog and the UI hide the view independently, so closing the dialog must not clear the
    // UI's own flag. The flag is reset afterwards because the state is shared by the suite.
    EXPECT_TRUE(s_state->view_cover.hidden());
    s_state->view_cover.set_ui_hidden(false);
}

} // namespace
