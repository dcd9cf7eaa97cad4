// Round trips through the command bridge against a bare web channel in the same engine and run.
//
// Both sides run in the isolated world of a page on a loopback address: ours is a tab view with
// the bridge, the access check and the dispatcher (bodies that do nothing); the bare side is a
// plain view whose web channel object reads each call and answers it at once, carrying the same
// messages and bytes as the bridge does for the same call. Each case
// runs the two in alternating order; every run is a batch of sequential calls timed in the page,
// since the page's clock is too coarse for one call. Every batch starts after the program has
// been idle for a while (`k_settle_ms`): a batch started right after the other side's one ran
// up to a fifth slower here, even between two identical bare channels. The row "bare against
// bare" times a second bare view against the first, so each run shows how far the two sides of
// the bench itself lie apart.
//
// All the views share one renderer process. Each in a process of its own, the two sides of the
// bench against itself lay 0.93-1.09 apart from one run of the bench to the next even with 41
// runs a case (the engine's processes land on other cores each time); sharing one, 1.00-1.04 in
// five runs of 21.
//
// Usage: bench_bridge [RUNS [CASE]] (at least 9 runs, default 21; CASE picks the cases whose
// name contains it, for profiling one of them)
#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPointer>
#include <QTimer>
#include <QWebChannel>
#include <QWebEnginePage>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QWebEngineView>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "context/assets.h"
#include "context/authority.h"
#include "fakes/static_http_server.h"
#include "host/access.h"
#include "host/app_host.h"
#include "host/runtime.h"
#include "host/scheme.h"
#include "host/webview.h"
#include "kernel/app_state.h"
#include "kernel/catalogue.h"
#include "kernel/command.h"
#include "kernel/dispatcher.h"

using namespace velok;

namespace {

// The bare reference, written as a user of the web channel writes a call that answers at once:
// one invokable that takes the request text, reads it (the request line as JSON, a raw body
// from its Base64) and gives its reply as the return value, so a call is one message each way,
// as through the bridge. The page sends the text the bridge's page interface sends for the same
// call (the same fields and sizes), and the reply has the bridge's reply's fields. With `hops` it
// answers after a round through the runtime thread, waited for in the call, as a task command
// that ends at once does: the cost of that road shows apart from the bridge's own.
class BareObject : public QObject
{
    Q_OBJECT
public:
    explicit BareObject(bool hops)
        : m_hops(hops)
    { }
    Q_INVOKABLE QString ask(const QString &request)
    {
        const qsizetype line_end = request.indexOf(u'\n');
        const QJsonObject req = QJsonDocument::fromJson(
            (line_end < 0 ? QStringView(request) : QStringView(request).left(line_end)).toUtf8())
                                    .object();
        QByteArray body;
        if (line_end >= 0)
            body = QByteArray::fromBase64(QStringView(request).mid(line_end + 1).toLatin1());
        const QJsonValue id = req.value(QStringLiteral("id"));
        const QString doc = req.value(QStringLiteral("doc")).toString();
        if (m_hops) {
            std::promise<void> back;
            host::Runtime::instance().post([&back] { back.set_value(); });
            back.get_future().wait();
        }
        m_bytes += body.size();
        return QString::fromUtf8(QJsonDocument(
            QJsonObject { { QStringLiteral("doc"), doc }, { QStringLiteral("id"), id },
                { QStringLiteral("ok"), QJsonValue::Null } })
                                     .toJson(QJsonDocument::Compact));
    }

    // The raw bytes it has read so far.
    qint64 bytes() const { return m_bytes; }

private:
    bool m_hops;
    qint64 m_bytes = 0;
};

// Page side of the bare channel: sequential calls, each answered by its return value. The
// request has the fields of the bridge's page interface (a document token and a key of the same
// length, the page's address) and a raw body after a line feed as Base64.
const char *const k_bare_js = R"JS(
let objects = null;
const doc = Array.from(crypto.getRandomValues(new Uint8Array(16)),
  (b) => b.toString(16).padStart(2, '0')).join('');
const KEY = Array.from(crypto.getRandomValues(new Uint8Array(16)),
  (b) => b.toString(16).padStart(2, '0')).join('');
let nextId = 1;
function connect() {
  if (typeof qt === 'undefined' || !qt.webChannelTransport) { setTimeout(connect, 5); return; }
  new QWebChannel(qt.webChannelTransport, (ch) => { objects = ch.objects; });
}
connect();
function request(cmd, args) {
  const req = { id: nextId++, cmd, doc, key: KEY, url: location.href };
  const raw = ArrayBuffer.isView(args);
  if (raw) req.raw = true; else req.args = args;
  let text = JSON.stringify(req);
  if (raw) text += '\n' + window.__bench.base64(args);
  return text;
}
Object.defineProperty(window, '__BARE__', { value: Object.freeze({
  ready: () => objects !== null,
  ask: (cmd, args, hops) => new Promise((resolve, reject) => {
    (hops ? objects.bare_hops : objects.bare).ask(request(cmd, args), (t) => {
      const m = JSON.parse(t);
      if (m.doc === doc) resolve(m.ok); else reject(new Error('not this document'));
    });
  }),
}) });
)JS";

// Shared by both sides, so each carries the same bytes over its channel.
const char *const k_payloads_js = R"JS(
window.__bench = window.__bench || (() => {
  const samples = new Float32Array(262144); // 1 MiB
  for (let i = 0; i < samples.length; i++) samples[i] = Math.sin(i / 32);
  const text = 'x'.repeat(1 << 20);
  function base64(data) {
    const bytes = new Uint8Array(data.buffer, data.byteOffset, data.byteLength);
    let s = '';
    for (let i = 0; i < bytes.length; i += 0x8000) {
      s += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
    }
    return btoa(s);
  }
  return { small: new Float32Array(4), samples, text, base64 };
})();
)JS";

struct Case
{
    const char *name;
    int calls; // per run
    const char *ours; // one call through the bridge, an expression giving a promise
    const char *bare; // the same argument through the bare channel
    bool ours_bare = false; // the first side is a second bare view, calling as `bare`
};

// The bare side sends what the bridge's page interface sends for the same call.
const Case k_cases[] = {
    { "trivial main command", 400, "__VELOK__.invoke('voice_audio', b.small)",
        "__BARE__.ask('voice_audio', b.small)" },
    { "trivial task command", 400, "__VELOK__.invoke('mic_state', { active: true })",
        "__BARE__.ask('mic_state', { active: true })" },
    { "trivial task, bare hops", 400, "__VELOK__.invoke('mic_state', { active: true })",
        "__BARE__.ask('mic_state', { active: true }, true)" },
    { "trivial task, bare against bare", 400, nullptr,
        "__BARE__.ask('mic_state', { active: true })", true },
    { "1 MiB binary argument", 16, "__VELOK__.invoke('voice_audio', b.samples)",
        "__BARE__.ask('voice_audio', b.samples)" },
    { "1 MiB text argument", 16, "__VELOK__.invoke('voice_page_state', { state: b.text })",
        "__BARE__.ask('voice_page_state', { state: b.text })" },
};

// How long the program idles before each timed batch. A batch that follows the other side's at
// once ran slower (two identical bare channels: 1.18 × when the one was timed right after the
// other, 1.00 × the other way round); 30 ms of idling left 0.92 / 1.08, 75 ms 0.95 / 1.02, 150
// and 250 ms 0.99-1.02 both ways. No thread of the program or the engine kept working meanwhile
// (none used a millisecond in any 40 ms after a batch), so it is the machine's own reaction to
// the last batch's load; each batch now starts from the same rest.
constexpr int k_settle_ms = 200;

// Runs the event loop until `done` holds; sleeps between events rather than spinning, so the
// main thread (where both channels answer) does not compete with the engine for the cores.
bool wait_for(const std::function<bool()> &done, int ms)
{
    QElapsedTimer t;
    t.start();
    QTimer wake;
    wake.start(20);
    while (!done()) {
        if (t.elapsed() > ms)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
    }
    return true;
}

// Evaluates `source` in `world` and waits for its value.
QVariant evaluate(QWebEngineView *view, quint32 world, const QString &source, int ms = 10000)
{
    auto slot = std::make_shared<std::optional<QVariant>>();
    view->page()->runJavaScript(source, world, [slot](const QVariant &v) { *slot = v; });
    if (!wait_for([&] { return slot->has_value(); }, ms))
        return {};
    return **slot;
}

// Microseconds per call of one batch, or a negative value when a call failed or it hung. The
// page reports the end through its title, so nothing else runs in it while a batch is timed.
double run_batch(QWebEngineView *view, quint32 world, const Case &c, bool ours)
{
    QElapsedTimer idle;
    idle.start();
    wait_for([&] { return idle.elapsed() >= k_settle_ms; }, k_settle_ms + 1000);
    static int serial = 0;
    const QString tag = QStringLiteral("bench-%1:").arg(++serial);
    auto title = std::make_shared<QString>();
    const auto conn = QObject::connect(
        view->page(), &QWebEnginePage::titleChanged, view, [title, tag](const QString &t) {
            if (t.startsWith(tag))
                *title = t.mid(tag.size());
        });
    const QString loop = QStringLiteral("(() => { const b = window.__bench;"
                                        " (async () => { const t0 = performance.now();"
                                        " for (let i = 0; i < %1; i++) await (%2);"
                                        " return performance.now() - t0; })()"
                                        ".then((ms) => { document.title = '%3' + ms; },"
                                        " (e) => { document.title = '%3failed: ' + String(e); });"
                                        " return 0; })()")
                             .arg(c.calls)
                             .arg(QString::fromUtf8(ours && !c.ours_bare ? c.ours : c.bare), tag);
    view->page()->runJavaScript(loop, world);
    const bool done = wait_for([&] { return !title->isEmpty(); }, 300000);
    QObject::disconnect(conn);
    if (!done) {
        std::fprintf(stderr, "%s (%s): no answer\n", c.name, ours ? "bridge" : "bare");
        return -1;
    }
    bool number = false;
    const double ms = title->toDouble(&number);
    if (!number) {
        std::fprintf(stderr, "%s (%s): %s\n", c.name, ours ? "bridge" : "bare", qPrintable(*title));
        return -1;
    }
    return ms * 1000.0 / c.calls;
}

struct Samples
{
    std::vector<double> a, b, ratio;
};

// `runs` alternated pairs of `first` and `second` (the order swaps every run); a pair with a
// failed side is counted in `failed` and left out.
Samples alternate(int runs, int &failed, const std::function<double()> &first,
    const std::function<double()> &second)
{
    Samples s;
    for (int i = 0; i < runs; ++i) {
        double x, y;
        if (i % 2) {
            y = second();
            x = first();
        } else {
            x = first();
            y = second();
        }
        if (x < 0 || y < 0) {
            ++failed;
            continue;
        }
        s.a.push_back(x);
        s.b.push_back(y);
        s.ratio.push_back(x / y);
    }
    return s;
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

double load_average()
{
    std::ifstream f("/proc/loadavg");
    double one = -1;
    f >> one;
    return one;
}

void inject(QWebEngineView *view, quint32 world, const QString &name, const QString &source)
{
    QWebEngineScript script;
    script.setName(name);
    script.setInjectionPoint(QWebEngineScript::DocumentCreation);
    script.setWorldId(world);
    script.setRunsOnSubFrames(false);
    script.setSourceCode(source);
    view->page()->scripts().insert(script);
}

bool load(QWebEngineView *view, const QString &url)
{
    auto loaded = std::make_shared<std::optional<bool>>();
    const auto c = QObject::connect(
        view, &QWebEngineView::loadFinished, view, [loaded](bool ok) { *loaded = ok; });
    view->load(QUrl(url));
    const bool done = wait_for([&] { return loaded->has_value(); }, 30000);
    QObject::disconnect(c);
    return done && **loaded;
}

} // namespace

int main(int argc, char **argv)
{
    const int runs = std::max(9, argc > 1 ? std::atoi(argv[1]) : 21);
    if (qgetenv("QT_QPA_PLATFORM").isEmpty())
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QByteArray flags = qgetenv("QTWEBENGINE_CHROMIUM_FLAGS");
    qputenv("QTWEBENGINE_CHROMIUM_FLAGS", flags.append(" --renderer-process-limit=1").trimmed());
    qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
    host::register_app_scheme();
    QApplication app(argc, argv);

    host::Runtime::instance().start();
    const auto names = kernel::command_names();
    auto authority = std::make_unique<context::CommandAuthority>(context::program_manifests(names));
    if (!context::add_static_capabilities(*authority, names).ok())
        return 1;
    host::install_authority(std::move(authority));
    if (!host::add_capability(context::pages_capability()).ok())
        return 1;

    auto *state = new kernel::AppState;
    auto *host_app = new host::AppHost(context::AssetTable::embedded());
    host_app->set_private_only(true);
    host_app->manage(state);
    kernel::bind_main_command("voice_audio",
        [](kernel::CommandContext &, const json &) -> kernel::CommandResult { return json(); });
    kernel::bind_task_command(
        "mic_state", [](kernel::CommandContext, json) -> QCoro::Task<kernel::CommandResult> {
            co_return json();
        });
    kernel::bind_task_command(
        "voice_page_state", [](kernel::CommandContext, json) -> QCoro::Task<kernel::CommandResult> {
            co_return json();
        });
    kernel::install_dispatcher(*host_app);

    test::StaticHttpServer server;
    server.set("/bench", { 200, "text/html", "<!doctype html><title>bench</title>" });
    const QString page = QString::fromLatin1(server.url("/bench"));

    host::WindowOptions w;
    w.label = QStringLiteral("main");
    w.size = QSize(800, 600);
    host::HostWindow *window = host_app->create_window(w);
    window->show(); // hidden pages may be throttled
    host::WebViewOptions opts;
    opts.label = QStringLiteral("tab-1");
    opts.geometry = QRect(0, 0, 400, 300);
    host::WebView *ours = host_app->add_child_webview(window, opts);
    const quint32 world = ours->bridge_world();
    inject(ours, world, QStringLiteral("bench-payloads"), QString::fromUtf8(k_payloads_js));

    QFile qwc(QStringLiteral(":/qtwebchannel/qwebchannel.js"));
    qwc.open(QIODevice::ReadOnly);
    const QString bare_script = QStringLiteral("(function () {\n")
        + QString::fromUtf8(qwc.readAll()) + QString::fromUtf8(k_bare_js)
        + QStringLiteral("\n})();\n");
    BareObject bare_object(false), bare_hops(true), other_object(false), other_hops(true);
    const auto bare_view = [&](const QRect &place, BareObject &plain, BareObject &hops) {
        auto *view = new QWebEngineView(window);
        view->setPage(new QWebEnginePage(host_app->profile(true), view));
        view->setGeometry(place);
        auto *channel = new QWebChannel(view);
        channel->registerObject(QStringLiteral("bare"), &plain);
        channel->registerObject(QStringLiteral("bare_hops"), &hops);
        view->page()->setWebChannel(channel, world);
        inject(view, world, QStringLiteral("bare-channel"), bare_script);
        inject(view, world, QStringLiteral("bench-payloads"), QString::fromUtf8(k_payloads_js));
        view->show();
        return view;
    };
    QWebEngineView *bare = bare_view(QRect(400, 0, 400, 300), bare_object, bare_hops);
    // The first side of "bare against bare".
    QWebEngineView *other = bare_view(QRect(0, 300, 400, 300), other_object, other_hops);

    if (!load(ours, page) || !load(bare, page) || !load(other, page)) {
        std::fprintf(stderr, "the bench page did not load\n");
        return 1;
    }
    const qint64 renderer = ours->page()->renderProcessPid();
    if (bare->page()->renderProcessPid() != renderer
        || other->page()->renderProcessPid() != renderer)
        std::fprintf(stderr, "the views did not share one renderer process\n");
    const bool ready = wait_for(
        [&] {
            return evaluate(bare, world, QStringLiteral("window.__BARE__.ready()")).toBool()
                && evaluate(other, world, QStringLiteral("window.__BARE__.ready()")).toBool()
                && evaluate(ours, world, QStringLiteral("typeof window.__VELOK__")).toString()
                == QStringLiteral("object");
        },
        10000);
    if (!ready) {
        std::fprintf(stderr, "a channel did not connect\n");
        return 1;
    }

    std::printf("bridge round trips, %d alternated runs per case, load average %.2f at start\n",
        runs, load_average());
    int failed = 0;
    const QString only = argc > 2 ? QString::fromLocal8Bit(argv[2]) : QString();
    for (const Case &c : k_cases) {
        if (!only.isEmpty() && !QString::fromUtf8(c.name).contains(only))
            continue;
        QWebEngineView *first = c.ours_bare ? other : ours;
        // One unrecorded batch each to warm both up.
        run_batch(first, world, c, true);
        run_batch(bare, world, c, false);
        auto [a, b, ratio] = alternate(
            runs, failed, [&] { return run_batch(first, world, c, true); },
            [&] { return run_batch(bare, world, c, false); });
        if (a.empty())
            continue;
        const char *side = c.ours_bare ? "other" : "bridge";
        std::printf("%-22s %s %9.1f us  bare %9.1f us  ratio of medians %.2f  "
                    "median ratio %.2f  (%zu runs x %d calls; %s %.1f-%.1f, bare %.1f-%.1f)\n",
            c.name, side, median(a), median(b), median(a) / median(b), median(ratio), a.size(),
            c.calls, side, *std::min_element(a.begin(), a.end()),
            *std::max_element(a.begin(), a.end()), *std::min_element(b.begin(), b.end()),
            *std::max_element(b.begin(), b.end()));
        std::fflush(stdout);
    }
    // A task command against a main command, both through the bridge: what the road to the
    // runtime thread and back adds to a call.
    if (only.isEmpty() || QStringLiteral("task against main").contains(only)) {
        const Case &main_case = k_cases[0];
        const Case &task_case = k_cases[1];
        run_batch(ours, world, task_case, true);
        run_batch(ours, world, main_case, true);
        auto [a, b, ratio] = alternate(
            runs, failed, [&] { return run_batch(ours, world, task_case, true); },
            [&] { return run_batch(ours, world, main_case, true); });
        if (!a.empty())
            std::printf("%-22s task %9.1f us  main %9.1f us  ratio of medians %.2f  "
                        "median ratio %.2f  (%zu runs x %d calls)\n",
                "task against main", median(a), median(b), median(a) / median(b), median(ratio),
                a.size(), task_case.calls);
    }
    std::printf("load average %.2f at the end; the bare side read %lld raw bytes\n", load_average(),
        static_cast<long long>(bare_object.bytes()));

    delete other;
    delete bare;
    delete host_app;
    host::Runtime::instance().stop();
    return failed ? 1 : 0;
}

#include "bridge_bench.moc"
