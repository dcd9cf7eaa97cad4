// The agent loop in the built program against a bare loop in the same page, and the cost of
// drawing an answer in a short and in a long chat.
//
// velok-app runs on a fresh data folder with its agent pointed at a scripted chat model (a
// loopback server on a thread of its own that stamps when each request has arrived and when each
// piece of a reply went out). Loop: the model asks for one tool call per step for 20 steps; a
// step costs from the reply's last byte to the next request's arrival, and the tool's own work
// (timed in the page around the tools' `execute`) is taken out. Two tools: one that does nothing
// and `browser_list_tabs`. The bare loop, alternated with the agent's turns in the same page,
// sends the same kind of request through the same stream command, waits for the end marker, runs
// the same tool and sends the next one, with no parsing, drawing or recording: the floor that the
// command bridge and the HTTP proxy set. Draw: a 600-character answer streamed as 60 events in
// 9 ms into a chat opened with 10 and with 200 messages, alternated: from the first chunk in the
// page to the last change of the message list, and the page's main-thread time over the answer
// (the protocol's Performance metrics), split where the model has the request: before it the
// question is typed, drawn and the conversation sent; after it the answer is drawn.
//
// Usage: bench_agent_loop [RUNS] [--profile FOLDER]   (default 5 runs; with a display set the
// program draws on it, else offscreen). --profile writes a CPU profile of the UI page per measured
// part into FOLDER.
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QThread>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "bench/median.h"
#include "e2e/app_process.h"
#include "e2e/page_driver.h"
#include "fakes/chat_server.h"
#include "support/temp_folder.h"

using namespace velok;
using namespace velok::test;

namespace {

constexpr int k_steps = 20;
constexpr int k_answer_events = 60;

void append(std::vector<double> &to, const std::vector<double> &from)
{
    to.insert(to.end(), from.begin(), from.end());
}

QByteArray sse(const json &delta)
{
    return QByteArray::fromStdString(
        json { { "choices", json::array({ { { "delta", delta } } }) } }.dump());
}

// A reply that asks for one call of `name`.
ChatServer::Reply tool_reply(const std::string &name)
{
    return ChatServer::events(
        { sse({ { "tool_calls",
              json::array({ { { "index", 0 }, { "id", "c1" },
                  { "function", { { "name", name }, { "arguments", "{}" } } } } }) } }),
            "[DONE]" });
}

// 600 characters of Markdown in 60 events of ten, ten at a time 1 ms apart: sent in 9 ms.
ChatServer::Reply answer_reply()
{
    std::string text
        = "## Answer\n\nThe **first** point, with a [link](https://example.org/a) and more words "
          "to read.\n\n- one item of the list, a short one\n- another item with `code` in it\n- "
          "a third item that ends the list here\n\nA paragraph that goes on for a while, so that "
          "the answer wraps over several lines of the panel and its layout has some work to do "
          "as it grows; it says nothing much, but it says it at length, as answers do.\n\n> A "
          "quote to close, with *emphasis* and one more link: https://example.org/b and a tail "
          "of plain words to reach the six hundred characters that the answer has in all....";
    text.resize(size_t(k_answer_events) * 10, '.');
    ChatServer::Reply r;
    for (int i = 0; i < k_answer_events; ++i) {
        const std::string piece = text.substr(size_t(i) * 10, 10);
        r.pieces.append(
            { "data: " + sse({ { "content", piece } }) + "\n\n", i % 6 == 0 && i ? 1 : 0 });
    }
    r.pieces.append({ "data: [DONE]\n\n", 0 });
    // The bench lets it go once it has read the page's figures for the request (`Model::release`).
    r.hold_head = true;
    return r;
}

// The chat model on a thread of its own, so that its stamps do not wait for the bench.
class Model
{
public:
    Model()
    {
        m_thread.start();
        m_context.moveToThread(&m_thread);
        on_thread([this] {
            m_server = new ChatServer;
            m_server->set("/noop/v1/chat/completions", tool_reply("bench_noop"));
            m_server->set("/tabs/v1/chat/completions", tool_reply("browser_list_tabs"));
            m_server->set("/answer/v1/chat/completions", answer_reply());
        });
    }
    ~Model()
    {
        on_thread([this] { delete m_server; });
        m_thread.quit();
        m_thread.wait();
    }

    QByteArray base(const char *mode) { return url() + "/" + mode + "/v1"; }

    struct Stamps
    {
        QList<qint64> requests, pieces;
    };
    // Lets the held answers go.
    void release()
    {
        on_thread([this] { m_server->release_heads(); });
    }
    Stamps stamps()
    {
        Stamps s;
        on_thread([&] { s = { m_server->request_times(), m_server->piece_times() }; });
        return s;
    }

private:
    QByteArray url()
    {
        QByteArray u;
        on_thread([&] { u = m_server->url(); });
        return u;
    }

    template <class F> void on_thread(F fn)
    {
        QMetaObject::invokeMethod(&m_context, fn, Qt::BlockingQueuedConnection);
    }

    QThread m_thread;
    QObject m_context;
    ChatServer *m_server = nullptr;
};

// Step costs in ms of the requests from `first` on: each request's arrival after the last piece
// that went out before it.
std::vector<double> step_costs(const Model::Stamps &s, int first)
{
    std::vector<double> out;
    for (int i = first + 1; i < s.requests.size(); ++i) {
        qint64 last = -1;
        for (qint64 p : s.pieces)
            if (p < s.requests[i])
                last = std::max(last, p);
        if (last >= 0)
            out.push_back(double(s.requests[i] - last) / 1e6);
    }
    return out;
}

// The page's side: the tools' `execute` timed (and the tool that does nothing), chunks stamped as
// they reach the page, changes of the message list stamped, and the bare loop.
const char *k_setup = R"JS(
(async () => {
  const { Channel } = await import('./js/shared/bridge.js');
  const { ui } = await import('./app.js');
  // The page's own bridge object, the one its agent calls.
  const { zarn } = ui;
  const { SYSTEM_PROMPT, END } = await import('./js/agent/agent.js');
  const tools = ui.agent.tools;
  const bench = window.__bench = { tool: [], firstChunk: 0, lastChange: 0 };
  const execute = tools.execute.bind(tools);
  tools.execute = async (name, args) => {
    const t0 = performance.now();
    try {
      return name === 'bench_noop' ? {} : await execute(name, args);
    } finally {
      bench.tool.push(performance.now() - t0);
    }
  };
  const stream = zarn.llm.stream;
  zarn.llm.stream = (id, body, channel) => {
    const inner = channel.onmessage;
    channel.onmessage = (m) => {
      if (!bench.firstChunk) bench.firstChunk = performance.now();
      inner(m);
    };
    return stream(id, body, channel);
  };
  new MutationObserver(() => { bench.lastChange = performance.now(); })
    .observe(document.querySelector('#messages'), { childList: true, subtree: true, characterData: true });
  bench.bare = async (name, steps) => {
    const record = [{ role: 'user', content: 'bench' }];
    for (let step = 0; step <= steps; step += 1) {
      let ended;
      const end = new Promise((resolve) => { ended = resolve; });
      const channel = new Channel((m) => { if (m === END) ended(); });
      const body = JSON.stringify({ model: '', temperature: 0.3, stream: true, tools: tools.defs,
        messages: [{ role: 'system', content: SYSTEM_PROMPT }, ...record] });
      await zarn.llm.stream('bare' + step, body, channel);
      await end;
      if (step === steps) break;
      const id = 'b' + step;
      record.push({ role: 'assistant', content: '', tool_calls: [{ id, type: 'function', function: { name, arguments: '{}' } }] });
      let result;
      try { result = await tools.execute(name, {}); } catch (e) { result = { error: String(e) }; }
      record.push({ role: 'tool', tool_call_id: id, content: JSON.stringify(result) });
    }
    return true;
  };
  return true;
})()
)JS";

class Bench
{
public:
    explicit Bench(QString profile_dir)
        : m_profile_dir(std::move(profile_dir))
    { }

    bool start()
    {
        m_app.debug_on();
        if (qEnvironmentVariableIsSet("DISPLAY"))
            m_app.env().remove(QStringLiteral("QT_QPA_PLATFORM"));
        m_app.start();
        if (!m_app.wait_for_output(QStringLiteral("ui loaded"), 60000)) {
            std::fprintf(stderr, "no UI: %s\n", m_app.output().toStdString().c_str());
            return false;
        }
        if (!m_page.connect(m_app.debug_port(), QStringLiteral("velok://app/index.html"))
            || !m_page.wait_for(
                QStringLiteral("document.querySelector('#app').dataset.tbPos === 'top'"), 30000))
            return false;
        m_page.eval(QStringLiteral("document.querySelector('#wl-skip')?.click()"));
        m_page.call("Performance.enable", json::object());
        m_page.call("Profiler.enable", json::object());
        return ok(m_page.eval(QString::fromUtf8(k_setup), 20000));
    }

    // One agent turn of `k_steps` tool steps; the loop's step costs and the tool's times.
    bool agent_turn(const char *mode, std::vector<double> &steps, std::vector<double> &tools)
    {
        if (!use(mode, k_steps + 1) || !reset_chat())
            return false;
        const int first = int(m_model.stamps().requests.size());
        m_page.eval(QStringLiteral("window.__bench.tool = []"));
        profile_start();
        if (!send(QStringLiteral("Run the steps")) || !idle())
            return false;
        profile_stop(QStringLiteral("loop-%1").arg(QLatin1String(mode)));
        append(steps, step_costs(m_model.stamps(), first));
        append(tools, numbers(QStringLiteral("window.__bench.tool")));
        return true;
    }

    bool bare_turn(
        const char *mode, const char *tool, std::vector<double> &steps, std::vector<double> &tools)
    {
        if (!use(mode, k_steps + 1))
            return false;
        const int first = int(m_model.stamps().requests.size());
        m_page.eval(QStringLiteral("window.__bench.tool = []"));
        if (!ok(m_page.eval(QStringLiteral("window.__bench.bare('%1', %2)")
                                .arg(QLatin1String(tool))
                                .arg(k_steps),
                60000)))
            return false;
        append(steps, step_costs(m_model.stamps(), first));
        append(tools, numbers(QStringLiteral("window.__bench.tool")));
        return true;
    }

    struct Draw
    {
        double wall_ms = 0, task_ms = 0, layout_ms = 0, style_ms = 0, script_ms = 0;
        // Of task_ms: from Enter until the model has the request (the conversation built and
        // handed over), and from there until the answer is drawn.
        double request_ms = 0, answer_ms = 0;
    };

    // The 600-character answer drawn into a chat opened with `messages` messages.
    bool draw(int messages, Draw &d)
    {
        if (!use("answer", 25) || !open_chat(messages))
            return false;
        m_page.eval(QStringLiteral("window.__bench.firstChunk = 0, window.__bench.lastChange = 0"));
        const json before = metrics();
        profile_start();
        const qsizetype asked = m_model.stamps().requests.size();
        if (!send(QStringLiteral("Answer me")))
            return false;
        QElapsedTimer waited;
        waited.start();
        while (m_model.stamps().requests.size() == asked) {
            if (waited.elapsed() > 30000)
                return false;
            QThread::msleep(1);
        }
        const json asking = metrics();
        m_model.release();
        if (!idle())
            return false;
        // Two frames later whatever waited for a frame is drawn.
        m_page.eval(QStringLiteral("new Promise((r) => requestAnimationFrame(() => "
                                   "requestAnimationFrame(() => r(true))))"));
        profile_stop(QStringLiteral("draw-%1").arg(messages));
        const json after = metrics();
        const std::optional<json> t
            = m_page.eval(QStringLiteral("[window.__bench.firstChunk, window.__bench.lastChange]"));
        if (!t || !t->is_array() || (*t)[0].get<double>() <= 0)
            return false;
        d.wall_ms = (*t)[1].get<double>() - (*t)[0].get<double>();
        auto delta = [&](const char *name) {
            return 1000 * (after.value(name, 0.0) - before.value(name, 0.0));
        };
        d.task_ms = delta("TaskDuration");
        d.request_ms
            = 1000 * (asking.value("TaskDuration", 0.0) - before.value("TaskDuration", 0.0));
        d.answer_ms = d.task_ms - d.request_ms;
        d.layout_ms = delta("LayoutDuration");
        d.style_ms = delta("RecalcStyleDuration");
        d.script_ms = delta("ScriptDuration");
        return true;
    }

    int stop() { return m_app.stop(); }

private:
    static bool ok(const std::optional<json> &v) { return v && *v == json(true); }

    std::vector<double> numbers(const QString &expression)
    {
        std::vector<double> out;
        if (const std::optional<json> v = m_page.eval(expression); v && v->is_array())
            for (const json &n : *v)
                out.push_back(n.get<double>());
        return out;
    }

    bool use(const char *mode, int max_steps)
    {
        return ok(m_page.eval(
            QStringLiteral("(async () => { const { zarn } = await import('./js/shared/bridge.js');"
                           " const { ui } = await import('./app.js');"
                           " ui.state.settings = await zarn.settings.update({ llmBaseUrl: '%1', "
                           "agentMaxSteps: %2 });"
                           " if (!ui.state.sidebarOpen) ui.setSidebar(true); return true; })()")
                .arg(QString::fromUtf8(m_model.base(mode)))
                .arg(max_steps)));
    }

    bool reset_chat()
    {
        return m_page.click_on(QStringLiteral("#chat-reset"))
            && m_page.wait_for(
                QStringLiteral("document.querySelectorAll('#messages > *').length === 1"));
    }

    // Saves a chat of `messages` messages (questions and 600-character answers) and opens it.
    bool open_chat(int messages)
    {
        const QString script = QStringLiteral(R"JS(
(async () => {
  const { zarn } = await import('./js/shared/bridge.js');
  const { ui } = await import('./app.js');
  const answer = '## Part\n\nA **bold** start and [a link](https://example.org/) ' + 'words '.repeat(90);
  const log = [], messages = [];
  for (let i = 0; i < %1; i += 1) {
    const question = i % 2 === 0;
    log.push(question ? { type: 'user', text: 'Question ' + i } : { type: 'text', id: 'm' + i, text: answer });
    messages.push(question ? { role: 'user', content: 'Question ' + i } : { role: 'assistant', content: answer });
  }
  const id = 'bench' + %1 + Date.now().toString(36);
  await zarn.sessions.save({ id, title: 'Bench ' + %1, created: Date.now(), updated: Date.now(), log, messages });
  await ui.agent.history.openChat(id);
  await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
  return document.querySelectorAll('#messages .msg').length === %1;
})()
)JS")
                                   .arg(messages);
        return ok(m_page.eval(script, 30000));
    }

    bool send(const QString &text)
    {
        return m_page.click_on(QStringLiteral("#prompt")) && m_page.type_text(text)
            && m_page.press_key(QStringLiteral("Enter"), QStringLiteral("Enter"), 13);
    }

    bool idle()
    {
        return m_page.wait_for(QStringLiteral("document.querySelector('#stop').hidden"), 60000);
    }

    json metrics()
    {
        json out = json::object();
        if (const std::optional<json> m = m_page.call("Performance.getMetrics", json::object()))
            for (const json &entry : m->value("metrics", json::array()))
                out[entry["name"].get<std::string>()] = entry["value"].get<double>();
        return out;
    }

    void profile_start()
    {
        if (!m_profile_dir.isEmpty())
            m_page.call("Profiler.start", json::object());
    }

    void profile_stop(const QString &name)
    {
        if (m_profile_dir.isEmpty())
            return;
        const std::optional<json> p = m_page.call("Profiler.stop", json::object(), 30000);
        if (!p || !p->contains("profile"))
            return;
        QFile f(m_profile_dir + QStringLiteral("/") + name + QStringLiteral(".cpuprofile"));
        if (f.open(QIODevice::WriteOnly))
            f.write(QByteArray::fromStdString((*p)["profile"].dump()));
    }

    QString m_profile_dir;
    TempFolder m_root;
    AppProcess m_app { m_root };
    PageDriver m_page;
    Model m_model;
};

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    int runs = 5;
    QString profile_dir;
    for (int i = 1; i < argc; ++i) {
        const QString a = QString::fromLocal8Bit(argv[i]);
        if (a == QLatin1String("--profile") && i + 1 < argc)
            profile_dir = QString::fromLocal8Bit(argv[++i]);
        else
            runs = std::max(1, a.toInt());
    }
    if (!profile_dir.isEmpty())
        QDir().mkpath(profile_dir);
    if (!qEnvironmentVariableIsSet("VELOK_BINARY_DIR"))
        qputenv("VELOK_BINARY_DIR", VELOK_BINARY_DIR);

    Bench bench(profile_dir);
    if (!bench.start())
        return 1;

    struct Loop
    {
        const char *mode, *tool, *label;
        std::vector<double> agent, agent_tool, bare, bare_tool;
    };
    Loop loops[] = { { "noop", "bench_noop", "a tool that does nothing", {}, {}, {}, {} },
        { "tabs", "browser_list_tabs", "browser_list_tabs", {}, {}, {}, {} } };
    std::vector<double> short_wall, long_wall, short_task, long_task, short_answer, long_answer;
    for (int r = 0; r <= runs; ++r) {
        // Run 0 warms both paths up and is not counted.
        for (Loop &l : loops) {
            std::vector<double> a, at, b, bt;
            const bool agent_first = r % 2 == 0;
            for (int side = 0; side < 2; ++side) {
                const bool agent = (side == 0) == agent_first;
                const bool done = agent ? bench.agent_turn(l.mode, a, at)
                                        : bench.bare_turn(l.mode, l.tool, b, bt);
                if (!done) {
                    std::fprintf(stderr, "run %d: the %s loop of %s failed\n", r,
                        agent ? "agent" : "bare", l.tool);
                    return 1;
                }
            }
            if (r == 0)
                continue;
            std::printf(
                "run %d %-18s agent step %7.2f ms (tool %6.2f)  bare step %7.2f ms (tool %6.2f)  "
                "agent - tool %6.2f ms\n",
                r, l.tool, median(a), median(at), median(b), median(bt), median(a) - median(at));
            append(l.agent, a);
            append(l.agent_tool, at);
            append(l.bare, b);
            append(l.bare_tool, bt);
        }
        Bench::Draw d10, d200;
        const bool short_first = r % 2 == 0;
        for (int side = 0; side < 2; ++side) {
            const bool is_short = (side == 0) == short_first;
            if (!bench.draw(is_short ? 10 : 200, is_short ? d10 : d200)) {
                std::fprintf(
                    stderr, "run %d: drawing at %d messages failed\n", r, is_short ? 10 : 200);
                return 1;
            }
        }
        if (r == 0)
            continue;
        for (const auto &[n, d] : { std::pair { 10, d10 }, std::pair { 200, d200 } })
            std::printf(
                "run %d draw at %3d messages: %7.1f ms from first chunk to last change; main "
                "thread %7.1f ms (layout %6.1f, style %5.1f, script %6.1f; the request %5.1f, "
                "the answer %5.1f)\n",
                r, n, d.wall_ms, d.task_ms, d.layout_ms, d.style_ms, d.script_ms, d.request_ms,
                d.answer_ms);
        short_wall.push_back(d10.wall_ms);
        long_wall.push_back(d200.wall_ms);
        short_task.push_back(d10.task_ms);
        long_task.push_back(d200.task_ms);
        short_answer.push_back(d10.answer_ms);
        long_answer.push_back(d200.answer_ms);
    }

    std::printf("\nmedians of %d alternated runs, %d steps each:\n", runs, k_steps);
    for (const Loop &l : loops)
        std::printf(
            "  %-24s agent step %7.2f ms, tool %6.2f ms, loop's own %6.2f ms; bare step %7.2f "
            "ms, tool %6.2f ms; agent / bare %.2f\n",
            l.label, median(l.agent), median(l.agent_tool), median(l.agent) - median(l.agent_tool),
            median(l.bare), median(l.bare_tool), median(l.agent) / std::max(1e-9, median(l.bare)));
    std::printf("  600-character answer: %.1f ms at 10 messages, %.1f ms at 200 (ratio %.2f); main "
                "thread %.1f ms and %.1f ms (ratio %.2f)\n",
        median(short_wall), median(long_wall),
        median(long_wall) / std::max(1e-9, median(short_wall)), median(short_task),
        median(long_task), median(long_task) / std::max(1e-9, median(short_task)));
    std::printf(
        "  of it from the request's arrival to the answer drawn: %.1f ms and %.1f ms (ratio "
        "%.2f)\n",
        median(short_answer), median(long_answer),
        median(long_answer) / std::max(1e-9, median(short_answer)));
    return bench.stop() == 0 ? 0 : 1;
}
