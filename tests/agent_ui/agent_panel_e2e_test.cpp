#include <algorithm>

#include "agent_ui/panel_app.h"
#include "e2e/x_input.h"

using namespace velok;
using namespace velok::test;

namespace {

// A model scripted inside the UI page in place of the stream command: it asks for tool calls in
// a fixed order, reading the ids it needs from the tool answers it got, then answers. It keeps
// every request body and counts tool calls that went without an answer.
const char *k_model = R"JS(
(async () => {
  // The page's own bridge object, the one its agent calls.
  const { zarn } = (await import('./app.js')).ui;
  const base = %1;
  const sse = (delta) => 'data: ' + JSON.stringify({ choices: [{ delta }] }) + '\n';
  const calls = (...list) => list.map(([name, args], index) => sse({ tool_calls: [{ index,
    id: 'call_' + name, function: { name, arguments: JSON.stringify(args) } }] }));
  window.__model = { requests: [], unanswered: 0, mode: 'tools', allowed: 80, sent: 0 };
  zarn.llm.stream = async (requestId, body, channel) => {
    const req = JSON.parse(body);
    const model = window.__model;
    model.requests.push(req);
    const answered = new Set(req.messages.filter((m) => m.role === 'tool').map((m) => m.tool_call_id));
    for (const m of req.messages) for (const c of m.tool_calls || []) if (!answered.has(c.id)) model.unanswered += 1;
    if (model.mode === 'error') return { status: 401, body: '{"error":"bad key"}', aborted: false };
    if (model.mode === 'slow') {
      // A long answer of 80 lines that comes as the test lets it: a line every 25 ms while fewer
      // than `allowed` lines of this answer went out.
      model.sent = 0;
      for (let i = 0; i < 80; i += 1) {
        while (i >= model.allowed) await new Promise((r) => setTimeout(r, 10));
        channel.onmessage(sse({ content: 'Line ' + i + ' of the long answer.\n\n' }));
        model.sent = i + 1;
        await new Promise((r) => setTimeout(r, 25));
      }
      channel.onmessage('\u0000END');
      return { status: 200, body: '', aborted: false };
    }
    const msgs = req.messages;
    let u = msgs.length - 1;
    while (u > 0 && msgs[u].role !== 'user') u -= 1;
    const step = Math.floor((msgs.length - 1 - u) / 2);
    const tools = msgs.filter((m) => m.role === 'tool');
    const last = tools.length ? JSON.parse(tools[tools.length - 1].content) : {};
    const scripts = {
      tools: [
        () => calls(['browser_open_tab', { url: base + '/form.html' }]),
        () => calls(['browser_snapshot', {}]),
        () => calls(['browser_type', { element: 1, text: 'Zarn' }]),
        () => calls(['browser_click', { element: 2 }]),
        () => calls(['browser_open_tab', { url: base + '/second.html' }]),
        () => calls(['browser_navigate', { url: base + '/slow.html' }]),
        () => calls(['browser_wait', {}]),
        () => calls(['browser_close_tab', { tab_id: last.tab_id }]),
      ],
      stop: [() => calls(['browser_wait', { ms: 1500 }], ['browser_list_tabs', {}])],
    };
    const list = scripts[model.mode] || [];
    const chunks = step < list.length ? list[step]() :
      ['## Done\n\n', 'Filled the **form** and pressed *Go*.\n\n', '[source](' + base + '/form.html)'].map((c) => sse({ content: c }));
    for (const c of chunks) channel.onmessage(c);
    channel.onmessage('\u0000END');
    return { status: 200, body: '', aborted: false };
  };
  return true;
})()
)JS";

class AgentPanel : public PanelApp
{
protected:
    void SetUp() override
    {
        pages.set_page("/second.html", "<!doctype html><title>Second</title><p>Second page</p>");
        // A page whose body arrives in pieces, so that the navigation has a load to wait for.
        pages.set("/slow.html",
            { 200, "text/html",
                "<!doctype html><title>Slow</title><p>Slow page, loaded at last</p>", true, 4,
                150 });
        launch();
        const QString model = QString::fromUtf8(k_model).arg(
            QString::fromStdString(json(pages.url("").toStdString()).dump()));
        ASSERT_EQ(page->eval(model), json(true)) << page->last_error();
        use_model("http://127.0.0.1:9/v1");
    }
};

} // namespace

TEST_F(AgentPanel, TheAgentOperatesRealTabsAndItsAnswerRenders)
{
    const json tabs_before = value(
        QStringLiteral("(async () => (await (await "
                       "import('./js/shared/bridge.js')).zarn.tabs.list()).tabs.length)()"));
    send("Fill in the order form");
    ASSERT_TRUE(page->wait_for(
        QStringLiteral("!!document.querySelector('#messages .msg.assistant h2')"), 60000))
        << page->last_error();
    ASSERT_TRUE(idle());

    // Every step ran and ended well, in order.
    EXPECT_EQ(value(QStringLiteral(
                  "[...document.querySelectorAll('#messages .msg.tool')].map((d) => d.className)")),
        json(std::vector<std::string>(8, "msg tool ok")));
    EXPECT_EQ(value(QStringLiteral("document.querySelectorAll('#messages .msg.error').length")), 0);
    // The page was typed into and clicked; the second tab went to the slow page, which the agent
    // waited for, and was closed again.
    EXPECT_EQ(in_tab("form.html", "JSON.stringify(document.getElementById('out').textContent)"),
        "clicked:Zarn");
    EXPECT_EQ(
        value(QStringLiteral("(async () => (await (await "
                             "import('./js/shared/bridge.js')).zarn.tabs.list()).tabs.length)()")),
        tabs_before.get<int>() + 1);
    EXPECT_EQ(in_tab("slow.html", "1"), "no tab");
    const json waited = value(QStringLiteral(
        "JSON.parse(window.__model.requests.at(-1).messages.find((m) => m.tool_call_id === "
        "'call_browser_wait').content)"));
    EXPECT_EQ(waited["title"], "Slow");
    EXPECT_EQ(pages.count("/slow.html"), 1);

    // The answer is Markdown, and its link opens as a tab instead of navigating the UI.
    EXPECT_EQ(value(QStringLiteral("document.querySelector('#messages .msg.assistant').innerHTML")),
        "<h2>Done</h2><p>Filled the <b>form</b> and pressed <i>Go</i>.</p><p><a href=\""
            + pages.url("/form.html").toStdString() + "\" title=\""
            + pages.url("/form.html").toStdString() + "\">source</a></p>");
    EXPECT_EQ(value(QStringLiteral("window.__model.unanswered")), 0);
    // The browser state went with the request.
    const json first = value(QStringLiteral("window.__model.requests[0].messages[1].content"));
    EXPECT_NE(first.get<std::string>().find("<browser_state>{\"active_tab\":"), std::string::npos);
}

TEST_F(AgentPanel, AStopInTheMiddleOfAStepLeavesEveryCallAnswered)
{
    page->eval(QStringLiteral("window.__model.mode = 'stop'"));
    send("Wait a moment");
    ASSERT_TRUE(page->wait_for(
        QStringLiteral("document.querySelector('#messages .msg.tool.running') !== null")));
    ASSERT_TRUE(page->eval(QStringLiteral("document.querySelector('#stop').click(), true")));
    ASSERT_TRUE(idle());
    EXPECT_EQ(value(QStringLiteral("document.querySelectorAll('#messages .msg.note').length")), 1);
    // The running call finished; the one after it never ran but has its answer.
    EXPECT_EQ(value(QStringLiteral("document.querySelectorAll('#messages .msg.tool').length")), 1);
    const json record = value(
        QStringLiteral("(async () => (await import('./app.js')).ui.agent.agent.messages.map((m) => "
                       "m.role + ':' + (m.tool_call_id || ''))"
                       ")()"));
    EXPECT_EQ(record,
        json({ "user:", "assistant:", "tool:call_browser_wait", "tool:call_browser_list_tabs" }));

    // The chat goes on: the next request carries no call without its answer.
    page->eval(QStringLiteral("window.__model.mode = 'answer'"));
    // What the answer shows at the moment the stop button goes: the whole of it.
    ASSERT_EQ(page->eval(QStringLiteral(R"JS(
window.__atEnd = null;
new MutationObserver((_, seen) => {
  if (!document.querySelector('#stop').hidden) return;
  window.__atEnd = document.querySelector('#messages .msg:last-child')?.textContent ?? '';
  seen.disconnect();
}).observe(document.querySelector('#stop'), { attributes: true, attributeFilter: ['hidden'] });
true)JS")),
        json(true));
    send("Go on");
    ASSERT_TRUE(page->wait_for(
        QStringLiteral("!!document.querySelector('#messages .msg.assistant h2')"), 30000));
    EXPECT_EQ(value(QStringLiteral("window.__model.unanswered")), 0);
    ASSERT_TRUE(page->wait_for(QStringLiteral("window.__atEnd !== null")));
    const std::string at_end = value(QStringLiteral("window.__atEnd")).get<std::string>();
    EXPECT_NE(at_end.find("Filled the form"), std::string::npos) << at_end;
    EXPECT_NE(at_end.find("source"), std::string::npos) << at_end;
}

TEST_F(AgentPanel, ModelErrorsAndSlashCommandsShowInThePanel)
{
    page->eval(QStringLiteral("window.__model.mode = 'error'"));
    send("Anything");
    ASSERT_TRUE(idle());
    const json error
        = value(QStringLiteral("document.querySelector('#messages .msg.error').textContent"));
    EXPECT_NE(error.get<std::string>().find("401: {\"error\":\"bad key\"}"), std::string::npos)
        << error;

    // A slash command runs the tools without a model and records nothing for it.
    const int requests = value(QStringLiteral("window.__model.requests.length")).get<int>();
    send("/tabs");
    ASSERT_TRUE(page->wait_for(
        QStringLiteral("document.querySelectorAll('#messages .msg.tool.ok').length === 1")));
    ASSERT_TRUE(idle());
    EXPECT_EQ(value(QStringLiteral("window.__model.requests.length")), requests);
    // The command's answer is drawn with the next batch of text, which may come after the end.
    const QString answer = QStringLiteral(
        "document.querySelector('#messages .msg.assistant:last-child')?.textContent ?? ''");
    EXPECT_TRUE(page->wait_for(QStringLiteral("(%1).includes('\\u25B6')").arg(answer)))
        << value(answer);
}

TEST_F(AgentPanel, ConfirmationCardsOnePendingAtATime)
{
    // The user is writing the next message as the cards come; every press is timed from the
    // moment the last card came.
    ASSERT_EQ(
        value(QStringLiteral(
            "(async () => { const { ui } = await import('./app.js');"
            " document.querySelector('#prompt').focus();"
            " window.__presses = [];"
            " addEventListener('pointerdown', () => __presses.push(performance.now() - __shown),"
            "   true);"
            " window.__answers = [];"
            " ui.agent.confirmAction({ service: 'Mail', operation: 'Send', args: { to: 'a' } })"
            "   .then((ok) => __answers.push(['first', ok]));"
            " ui.agent.confirmAction({ operation: 'Delete', method: 'DELETE', path: '/f/1',"
            "   args: { service_name: 's', operation_id: 'o' } })"
            "   .then((ok) => __answers.push(['second', ok]));"
            " window.__shown = performance.now();"
            " await null; return document.querySelectorAll('#messages .msg.confirm').length; "
            "})()")),
        2);
    const QString cards = QStringLiteral(
        "[...document.querySelectorAll('#messages .msg.confirm')].map((c) => (['approved', "
        "'declined'].find((k) => c.classList.contains(k)) || 'pending') + '|' + "
        "(c.querySelector('.confirm-details') ? 'details' : 'none'))");
    EXPECT_EQ(value(cards), json({ "declined|details", "pending|none" }));
    const QString run = QStringLiteral("#messages .msg.confirm:last-child .btn.primary");
    // The card took the focus from nothing: the composer keeps it, where the next key goes.
    EXPECT_EQ(value(QStringLiteral("document.activeElement.id")), "prompt");
    // An old card's buttons are gone.
    EXPECT_EQ(
        value(QStringLiteral(
            "document.querySelector('#messages .msg.confirm').querySelectorAll('button').length")),
        0);
    // A user's click that lands on the run button as the card comes counts for nothing: it was
    // meant for what was there before. Once the pointer has come onto the button and rested
    // there, a click runs it.
    ASSERT_TRUE(page->click_on(run)) << page->last_error();
    const json early = value(QStringLiteral("[__presses[0], __answers.length]"));
    ASSERT_TRUE(early[0].is_number()) << early.dump();
    EXPECT_EQ(early[1], 1) << "a press " << early[0] << " ms after the card came";
    const auto on = centre(*page, run);
    ASSERT_TRUE(on) << "no button shown";
    for (const auto &[x, y] : { std::pair { 5.0, 5.0 }, *on })
        ASSERT_TRUE(page->call("Input.dispatchMouseEvent",
            { { "type", "mouseMoved" }, { "x", x }, { "y", y }, { "button", "none" } }))
            << page->last_error();
    ASSERT_TRUE(page->wait_for(
        QStringLiteral("document.querySelector('%1').classList.contains('ready')").arg(run)));
    ASSERT_TRUE(page->click_on(run)) << page->last_error();
    ASSERT_TRUE(page->wait_for(QStringLiteral("window.__answers.length === 2")));
    EXPECT_EQ(value(QStringLiteral("__answers")),
        json::array({ json::array({ "first", false }), json::array({ "second", true }) }));
    EXPECT_EQ(value(cards), json({ "declined|details", "approved|none" }));
}

TEST_F(AgentPanel, TheComposerSendsOnEnterAndWaitsForFilesBeingRead)
{
    const QString users = QStringLiteral("document.querySelectorAll('#messages .msg.user').length");
    const QString key = QStringLiteral(
        "(() => { const p = document.querySelector('#prompt'); p.value = '/tabs';"
        " p.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true, cancelable: "
        "true, %1 })); return true; })()");
    page->eval(key.arg(QLatin1String("shiftKey: true")));
    page->eval(key.arg(QLatin1String("isComposing: true")));
    EXPECT_EQ(value(users), 0);
    page->eval(key.arg(QLatin1String("shiftKey: false")));
    ASSERT_TRUE(page->wait_for(users + QStringLiteral(" === 1")));
    ASSERT_TRUE(idle());

    // A file still being read holds the message back; a slash command leaves the chips alone.
    page->eval(QStringLiteral(
        "(async () => { const { ui } = await import('./app.js'); let done;"
        " window.__release = () => done([{ id: 'att-9', name: 'notes.txt', size: 5, kind: 'text', "
        "text: 'notes' }]);"
        " ui.agent.files.attachFrom(() => new Promise((r) => { done = r; }), ['notes.txt']); "
        "return true; })()"));
    EXPECT_EQ(
        value(QStringLiteral("document.querySelector('#attachments .attach-chip.busy') !== null")),
        true);
    send("read my notes");
    EXPECT_EQ(value(users), 1);
    page->eval(QStringLiteral("__release()"));
    ASSERT_TRUE(page->wait_for(QStringLiteral("!document.querySelector('#attachments .busy')")));
    send("/tabs");
    ASSERT_TRUE(page->wait_for(users + QStringLiteral(" === 2")));
    ASSERT_TRUE(idle());
    EXPECT_EQ(
        value(QStringLiteral("document.querySelectorAll('#attachments .attach-chip').length")), 1);
    EXPECT_EQ(value(QStringLiteral(
                  "document.querySelectorAll('#messages .msg.user .attach-chip').length")),
        0);
}

// The composer's height follows its text through every kind of edit: it is the height that
// measuring the text afresh gives, whatever the edits before it.
TEST_F(AgentPanel, TheComposerFitsItsTextAfterEveryEdit)
{
    // [the height the box has, the height measured afresh]
    const QString fit = QStringLiteral(
        "(() => { const p = document.querySelector('#prompt'); const h = p.style.height;"
        " p.style.height = 'auto'; const fresh = Math.min(p.scrollHeight + 2, 200) + 'px';"
        " p.style.height = h; return [h, fresh]; })()");
    const QString height
        = QStringLiteral("parseFloat(document.querySelector('#prompt').style.height)");
    auto fits = [&](const char *step) {
        const json f = value(fit);
        EXPECT_TRUE(f.is_array() && f[0] == f[1] && f[0] != "") << step << ": " << f.dump();
    };
    auto backspace = [&](int times) {
        for (int i = 0; i < times; ++i)
            ASSERT_TRUE(
                page->press_key(QStringLiteral("Backspace"), QStringLiteral("Backspace"), 8));
    };
    ASSERT_TRUE(page->click_on(QStringLiteral("#prompt")));
    ASSERT_TRUE(page->type_text(QStringLiteral("Answer me")));
    fits("a short line");
    const double small = value(height).get<double>();

    // Text that wraps onto more lines, typed a key at a time and pasted in one piece.
    for (const QChar c : QStringLiteral(" with a sentence long enough to wrap"))
        ASSERT_TRUE(page->type_text(QString(c)));
    ASSERT_TRUE(
        page->type_text(QStringLiteral(" onto the next line of the box, and then a few more "
                                       "words so that it takes a third line as well")));
    fits("wrapped lines");
    const double wrapped = value(height).get<double>();
    EXPECT_GT(wrapped, small);

    // A wider panel: the same text takes fewer lines at the next key.
    page->eval(
        QStringLiteral("document.documentElement.style.setProperty('--sidebar-w', '900px'); true"));
    ASSERT_TRUE(
        page->wait_for(QStringLiteral("document.querySelector('#prompt').clientWidth > 700")));
    ASSERT_TRUE(page->type_text(QStringLiteral("!")));
    fits("a wider panel");
    EXPECT_LT(value(height).get<double>(), wrapped);
    page->eval(
        QStringLiteral("document.documentElement.style.removeProperty('--sidebar-w'); true"));
    ASSERT_TRUE(
        page->wait_for(QStringLiteral("document.querySelector('#prompt').clientWidth < 500")));

    // Line breaks in the middle of the text up to the cap, then taken back one by one.
    ASSERT_TRUE(page->press_key(QStringLiteral("Home"), QStringLiteral("Home"), 36));
    for (int i = 0; i < 12; ++i)
        ASSERT_TRUE(page->type_text(QStringLiteral("\n")));
    fits("line breaks up to the cap");
    EXPECT_EQ(value(height), 200);
    backspace(12);
    fits("line breaks taken back");
    EXPECT_EQ(value(height).get<double>(), wrapped);

    // The whole text replaced by one key, and the box emptied by the user and by a send.
    ASSERT_TRUE(page->select_all());
    ASSERT_TRUE(page->type_text(QStringLiteral("x")));
    fits("a selection replaced");
    EXPECT_EQ(value(height).get<double>(), small);
    ASSERT_TRUE(page->type_text(QStringLiteral(" and a line that is long enough to wrap onto the "
                                               "next line of the box")));
    ASSERT_TRUE(page->select_all());
    backspace(1);
    fits("emptied with Backspace");
    EXPECT_EQ(value(height).get<double>(), small);
    ASSERT_TRUE(page->type_text(QStringLiteral("/tabs and a line that is long enough to wrap onto "
                                               "the next line of the box")));
    ASSERT_TRUE(page->press_key(QStringLiteral("Enter"), QStringLiteral("Enter"), 13));
    ASSERT_TRUE(idle());
    fits("sent");
    EXPECT_EQ(value(height).get<double>(), small);
}

TEST_F(AgentPanel, ANewChatWhileAToolRunsEmptiesThePanelAndSavesTheOldChatAnswered)
{
    page->eval(QStringLiteral("window.__model.mode = 'stop'"));
    type_and_send("Wait a moment");
    ASSERT_TRUE(
        page->wait_for(QStringLiteral("!!document.querySelector('#messages .msg.tool.running')")));
    ASSERT_TRUE(page->click_on(QStringLiteral("#chat-reset"))) << page->last_error();
    const QString shown
        = QStringLiteral("[...document.querySelectorAll('#messages > *')].map((n) => n.className)");
    EXPECT_EQ(value(shown), json({ "msg note" }));
    ASSERT_TRUE(idle());
    // The old turn ended after the new chat began; none of its last events shows in it.
    EXPECT_EQ(value(shown), json({ "msg note" }));
    EXPECT_EQ(value(QStringLiteral("document.querySelector('#messages .msg.note').textContent")),
        "New chat. Describe a task or type /help.");
    EXPECT_EQ(value(QStringLiteral(
                  "(async () => (await import('./app.js')).ui.agent.agent.messages.length)()")),
        0);

    // The old chat is saved as the turn ended: its step done, every call answered.
    const QString saved = QStringLiteral(
        "(async () => { const { zarn } = await import('./js/shared/bridge.js');"
        " const list = await zarn.sessions.list(); if (list.length !== 1) return list.length;"
        " const s = await zarn.sessions.get(list[0].id);"
        " return JSON.stringify({ log: s.log.map((e) => e.type + ':' + (e.status || '')),"
        " record: s.messages.map((m) => m.role + ':' + (m.tool_call_id || '')) }); })()");
    const std::string expected = json {
        { "log", { "user:", "tool:ok", "stopped:" } },
        { "record",
            { "user:", "assistant:", "tool:call_browser_wait", "tool:call_browser_list_tabs" } }
    }.dump();
    EXPECT_TRUE(page->wait_for(saved
        + QStringLiteral(".then((v) => v === %1)")
              .arg(QString::fromStdString(json(expected).dump()))))
        << value(saved).dump();
}

TEST_F(AgentPanel, SlashCommandsSpeakTheInterfaceLanguage)
{
    // The interface is in English: the start page's title reaches the command and the model so.
    ASSERT_EQ(value(QStringLiteral("window.vkI18n.lang")), "en");
    type_and_send("/tabs");
    ASSERT_TRUE(page->wait_for(
        QStringLiteral("document.querySelectorAll('#messages .msg.tool.ok').length === 1")));
    ASSERT_TRUE(idle());
    // Answer text is drawn on the next frame at the latest, so wait for it rather than read it.
    const QString answer
        = QStringLiteral("document.querySelector('#messages .msg.assistant').textContent");
    EXPECT_TRUE(page->wait_for(QStringLiteral("/New tab|Welcome/.test(%1)").arg(answer)))
        << value(answer).dump();
    const std::string listed = value(answer).get<std::string>();
    for (const char *russian : { "Новая вкладка", "Добро пожаловать" })
        EXPECT_EQ(listed.find(russian), std::string::npos) << listed;

    page->eval(QStringLiteral("window.__model.mode = 'answer'"));
    type_and_send("Which tab is this?");
    ASSERT_TRUE(page->wait_for(
        QStringLiteral("!!document.querySelector('#messages .msg.assistant h2')"), 30000));
    const std::string turn = value(QStringLiteral("window.__model.requests[0].messages[1].content"))
                                 .get<std::string>();
    const std::string state = turn.substr(turn.find("<browser_state>"));
    for (const char *russian : { "Новая вкладка", "Добро пожаловать" })
        EXPECT_EQ(state.find(russian), std::string::npos) << state;

    // A direction /scroll does not take is answered with the ones it does, and nothing runs.
    const int steps
        = value(QStringLiteral("document.querySelectorAll('#messages .msg.tool').length"))
              .get<int>();
    type_and_send("/scroll left");
    ASSERT_TRUE(page->wait_for(QStringLiteral(
        "document.querySelector('#messages .msg.assistant:last-child')?.textContent === "
        "'Format: /scroll down|up|top|bottom'")))
        << value(QStringLiteral("document.querySelector('#messages .msg:last-child').textContent"))
               .dump();
    ASSERT_TRUE(idle());
    EXPECT_EQ(
        value(QStringLiteral("document.querySelectorAll('#messages .msg.tool').length")), steps);
}

TEST_F(AgentPanel, ALongChatFollowsItsEndUnlessTheUserScrolledUpToRead)
{
    // A saved chat of 60 messages, opened: every one of them shows, in order, at the list's end.
    const int kept = 60;
    ASSERT_EQ(value(QStringLiteral(R"JS(
(async () => {
  const { zarn } = await import('./js/shared/bridge.js');
  const { ui } = await import('./app.js');
  const log = [], messages = [];
  for (let i = 0; i < %1; i += 1) {
    const text = 'Message ' + i + ' ' + 'words '.repeat(40);
    log.push(i % 2 ? { type: 'text', id: 'm' + i, text } : { type: 'user', text });
    messages.push({ role: i % 2 ? 'assistant' : 'user', content: text });
  }
  await zarn.sessions.save({ id: 'long', title: 'Long', created: Date.now(), updated: Date.now(), log, messages });
  await ui.agent.history.openChat('long');
  return true;
})()
)JS")
                        .arg(kept)),
        json(true));
    const QString order = QStringLiteral(
        "[...document.querySelectorAll('#messages .msg')].map((m) => m.textContent.split(' ')[1])");
    json expected = json::array();
    for (int i = 0; i < kept; ++i)
        expected.push_back(std::to_string(i));
    EXPECT_TRUE(
        page->wait_for(QStringLiteral("JSON.stringify(%1) === %2")
                           .arg(order, QString::fromStdString(json(expected.dump()).dump()))))
        << value(order).dump();
    const QString at_end
        = QStringLiteral("(() => { const l = document.querySelector('#messages');"
                         " return l.scrollHeight - l.scrollTop - l.clientHeight < 2; })()");
    EXPECT_TRUE(page->wait_for(at_end))
        << value(QStringLiteral("document.querySelector('#messages').scrollTop")).dump();

    // An answer that streams keeps the list at its end as it grows. The test lets its lines out
    // in portions, so each look is taken while the answer is still coming, however slow the run.
    page->eval(QStringLiteral("window.__model.mode = 'slow'; window.__model.allowed = 20"));
    // The lines of the answer that follows `answers` others, 0 while it has not begun.
    auto lines = [](int answers) {
        return QStringLiteral(
            "(() => { const a = document.querySelectorAll('#messages .msg.assistant');"
            " return a.length === %1 ? a[%1 - 1].querySelectorAll('p').length : 0; })()")
            .arg(answers + 1);
    };
    auto allow = [&](int n) { page->eval(QStringLiteral("window.__model.allowed = %1").arg(n)); };
    const int old_answers = kept / 2;
    type_and_send("Tell me at length");
    ASSERT_TRUE(page->wait_for(lines(old_answers) + QStringLiteral(" === 20")));
    EXPECT_TRUE(page->wait_for(at_end));
    allow(50);
    ASSERT_TRUE(page->wait_for(lines(old_answers) + QStringLiteral(" === 50")));
    EXPECT_TRUE(page->wait_for(at_end));
    allow(80);
    ASSERT_TRUE(idle());
    EXPECT_TRUE(page->wait_for(at_end));

    // The user scrolls up with the wheel while the next answer streams: the list stays where
    // they read, and what came before the answer is still all there.
    allow(5);
    type_and_send("Once more");
    ASSERT_TRUE(page->wait_for(lines(old_answers + 1) + QStringLiteral(" === 5")));
    const json box = value(QStringLiteral(
        "(() => { const r = document.querySelector('#messages').getBoundingClientRect();"
        " return [r.x + r.width / 2, r.y + r.height / 2]; })()"));
    ASSERT_TRUE(box.is_array()) << box.dump();
    auto wheel = [&](double dy) {
        ASSERT_TRUE(page->call("Input.dispatchMouseEvent",
            { { "type", "mouseWheel" }, { "x", box[0] }, { "y", box[1] }, { "deltaX", 0 },
                { "deltaY", dy } }))
            << page->last_error();
    };
    wheel(-1500);
    const QString top = QStringLiteral("document.querySelector('#messages').scrollTop");
    // The wheel's scroll has landed once two frames went by with the same position.
    ASSERT_TRUE(page->wait_for(QStringLiteral(
        "new Promise((r) => { const l = document.querySelector('#messages'); const a = l.scrollTop;"
        " requestAnimationFrame(() => requestAnimationFrame(() => r(l.scrollTop === a && "
        "!(l.scrollHeight - a - l.clientHeight < 40)))); })")));
    const json read_at = value(top);
    allow(25);
    ASSERT_TRUE(page->wait_for(lines(old_answers + 1) + QStringLiteral(" === 25")));
    EXPECT_EQ(value(top), read_at);
    EXPECT_FALSE(value(at_end).get<bool>());

    // Back at the end, the list follows the answer again.
    wheel(100000);
    ASSERT_TRUE(page->wait_for(at_end));
    allow(30);
    ASSERT_TRUE(page->wait_for(lines(old_answers + 1) + QStringLiteral(" === 30")));
    EXPECT_TRUE(page->wait_for(at_end));

    // Up and straight back while nothing new comes: the user is back where the list's own last
    // scroll left it, and the list follows again all the same.
    wheel(-1500);
    ASSERT_TRUE(page->wait_for(QStringLiteral(
        "new Promise((r) => { const l = document.querySelector('#messages'); const a = l.scrollTop;"
        " requestAnimationFrame(() => requestAnimationFrame(() => r(l.scrollTop === a && "
        "!(l.scrollHeight - a - l.clientHeight < 40)))); })")));
    wheel(100000);
    ASSERT_TRUE(page->wait_for(at_end));
    allow(40);
    ASSERT_TRUE(page->wait_for(lines(old_answers + 1) + QStringLiteral(" === 40")));
    EXPECT_TRUE(page->wait_for(at_end));
    allow(80);
    ASSERT_TRUE(idle());
    EXPECT_TRUE(page->wait_for(at_end));
    EXPECT_EQ(
        value(QStringLiteral("document.querySelectorAll('#messages .msg').length")), kept + 4);
}

TEST_F(AgentPanel, ASavedLongChatOpensAtItsEnd)
{
    // Two saved chats of 200 messages (questions and long answers, so that the older messages go
    // into blocks the engine draws only near the view), opened one after the other a few times.
    ASSERT_EQ(value(QStringLiteral(R"JS(
(async () => {
  const { zarn } = await import('./js/shared/bridge.js');
  const answer = '## Part\n\nA **bold** start and [a link](https://example.org/) ' + 'words '.repeat(90);
  for (const id of ['long-a', 'long-b']) {
    const log = [], messages = [];
    for (let i = 0; i < 200; i += 1) {
      const question = i % 2 === 0;
      log.push(question ? { type: 'user', text: 'Question ' + i } : { type: 'text', id: 'm' + i, text: answer + i });
      messages.push(question ? { role: 'user', content: 'Question ' + i } : { role: 'assistant', content: answer });
    }
    await zarn.sessions.save({ id, title: id, created: Date.now(), updated: Date.now(), log, messages });
  }
  return true;
})()
)JS")),
        json(true));
    // The list has settled once its position and height stayed the same for ten frames in a row.
    const QString settled = QStringLiteral(R"JS(
new Promise((done) => {
  const l = document.querySelector('#messages');
  let last = '', same = 0;
  const look = () => {
    const now = l.scrollTop + '/' + l.scrollHeight + '/' + l.clientHeight;
    same = now === last ? same + 1 : 0;
    last = now;
    if (same === 10) done(true); else requestAnimationFrame(look);
  };
  requestAnimationFrame(look);
})
)JS");
    const QString where = QStringLiteral("(() => { const l = document.querySelector('#messages');"
                                         " return [l.scrollHeight - l.scrollTop - l.clientHeight, "
                                         "l.scrollTop, l.scrollHeight]; })()");
    const QString last_shown = QStringLiteral(
        "(() => { const l = document.querySelector('#messages').getBoundingClientRect();"
        " const m = [...document.querySelectorAll('#messages "
        ".msg')].at(-1).getBoundingClientRect();"
        " return m.bottom <= l.bottom + 1 && m.bottom > l.top; })()");
    for (int round = 0; round < 6; ++round) {
        const QString id = round % 2 ? QStringLiteral("long-b") : QStringLiteral("long-a");
        ASSERT_EQ(
            value(QStringLiteral("(async () => { const { ui } = await import('./app.js');"
                                 " await ui.agent.history.openChat('%1');"
                                 " return document.querySelectorAll('#messages .msg').length; })()")
                      .arg(id)),
            200);
        ASSERT_TRUE(page->wait_for(settled, 60000));
        const json at = value(where);
        ASSERT_TRUE(at.is_array()) << at.dump();
        EXPECT_LT(at[0].get<double>(), 2) << "opening " << round << ": " << at.dump();
        EXPECT_TRUE(value(last_shown).get<bool>()) << "opening " << round;
    }

    // A user who scrolls up into the older blocks stays where they read while those are drawn.
    const json box = value(QStringLiteral(
        "(() => { const r = document.querySelector('#messages').getBoundingClientRect();"
        " return [r.x + r.width / 2, r.y + r.height / 2]; })()"));
    ASSERT_TRUE(box.is_array()) << box.dump();
    ASSERT_TRUE(page->call("Input.dispatchMouseEvent",
        { { "type", "mouseWheel" }, { "x", box[0] }, { "y", box[1] }, { "deltaX", 0 },
            { "deltaY", -4000 } }))
        << page->last_error();
    ASSERT_TRUE(page->wait_for(settled, 60000));
    const json read_at = value(where);
    EXPECT_GT(read_at[0].get<double>(), 2000) << read_at.dump();
    const QString first_seen = QStringLiteral(
        "(() => { const l = document.querySelector('#messages').getBoundingClientRect();"
        " const m = [...document.querySelectorAll('#messages .msg')].find((m) => "
        "m.getBoundingClientRect().bottom > l.top);"
        " return m ? m.textContent.slice(0, 60) : ''; })()");
    const json seen = value(first_seen);
    // A new message at the end neither moves what they read nor takes them down.
    page->eval(QStringLiteral("(async () => { const { ui } = await import('./app.js');"
                              " ui.agent.addMessage('note', 'A note at the end'); })()"));
    ASSERT_TRUE(page->wait_for(settled, 60000));
    EXPECT_EQ(value(first_seen), seen);
    EXPECT_GT(value(where)[0].get<double>(), 2000);
}

TEST_F(AgentPanel, AContinuedChatIsStoredWholeWhileItsSavesSendOnlyWhatChanged)
{
    page->eval(QStringLiteral("window.__model.mode = 'answer'"));
    // A saved chat, opened; every save the panel makes from then on is noted.
    ASSERT_EQ(value(QStringLiteral(R"JS(
(async () => {
  // The page's own bridge object, the one its chat history calls.
  const { ui } = await import('./app.js');
  const { zarn } = ui;
  await zarn.sessions.save({ id: 'cont', title: 'Old', created: 1, updated: 2,
    log: [{ type: 'user', text: 'First' }, { type: 'text', id: 'm0', text: 'Old answer' }],
    messages: [{ role: 'user', content: 'First' }, { role: 'assistant', content: 'Old answer' }] });
  window.__saves = [];
  const save = zarn.sessions.save;
  zarn.sessions.save = (session, keep) => {
    window.__saves.push({ log: session.log.length, messages: session.messages.length, keep: keep || null });
    return save(session, keep);
  };
  await ui.agent.history.openChat('cont');
  return true;
})()
)JS")),
        json(true));
    // What the store holds is what the panel holds, once the turn's last save is through.
    const QString stored_is_shown = QStringLiteral(R"JS(
(async () => {
  const { zarn } = await import('./js/shared/bridge.js');
  const { ui } = await import('./app.js');
  const s = await zarn.sessions.get('cont');
  const chat = ui.agent.history.current();
  // The store lists every object's members in key order.
  const text = (v) => JSON.stringify(v, (k, x) => x && typeof x === 'object' && !Array.isArray(x)
    ? Object.fromEntries(Object.entries(x).sort(([a], [b]) => (a < b ? -1 : 1))) : x);
  return !!s && chat.id === 'cont' && s.log.length === %1
    && text(s.log) === text(chat.log) && text(s.messages) === text(ui.agent.agent.messages);
})()
)JS");
    // The saves of a turn (a slow turn saves once more before its end).
    const QString saves = QStringLiteral("JSON.stringify(window.__saves.splice(0))");

    type_and_send("Second");
    ASSERT_TRUE(idle());
    EXPECT_TRUE(page->wait_for(stored_is_shown.arg(4)));
    // The two old entries stayed in the file: no save of the turn sent them again.
    const json second = json::parse(value(saves).get<std::string>());
    ASSERT_FALSE(second.empty());
    for (const json &save : second)
        EXPECT_TRUE(save["keep"].is_object() && save["keep"]["log"].get<int>() >= 2
            && save["keep"]["messages"].get<int>() >= 2)
            << second.dump();

    // The file gone behind the panel's back: the save that finds nothing to keep sends it all.
    ASSERT_EQ(value(QStringLiteral("(async () => { const { zarn } = await "
                                   "import('./js/shared/bridge.js'); await "
                                   "zarn.sessions.remove('cont'); return true; })()")),
        json(true));
    type_and_send("Third");
    ASSERT_TRUE(idle());
    EXPECT_TRUE(page->wait_for(stored_is_shown.arg(6)));
    const json third = json::parse(value(saves).get<std::string>());
    EXPECT_TRUE(std::any_of(third.begin(), third.end(), [](const json &save) {
        return save["keep"].is_null();
    })) << third.dump();
}
