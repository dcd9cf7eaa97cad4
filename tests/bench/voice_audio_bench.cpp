// `voice_audio` from a tab through the command bridge and the session's frame queue into the
// engine's standard input, against real time and against a bare path in the same tab and run.
//
// velok-app runs on a fresh data folder; its voice engine is this program in engine mode, which
// reads frames from its standard input and stamps when each audio frame arrived whole. The tab
// shows a page of a loopback server on a thread of the bench's own. A round sends 60 s of sound
// as a 48 kHz stereo source gives it to the engine: one call of 4095 samples (16 kHz mono, 32-bit
// float; three 4096-sample blocks of the source) per 256 ms of sound, 235 calls, as fast as the
// tab can, all in flight at once. The bridge arm calls `voice_audio`; the bare arm posts the same
// bytes with fetch() to the loopback server, which writes each as an audio frame into the pipe of
// a second engine process: the same page, engine and frame, without the bridge, the dispatcher,
// the queue and its writer thread. A round's time runs from the first send in the page to the
// last frame's arrival at the engine (both on the system's wall clock); real-time factor = that
// time / 60 s of sound. The arms alternate which goes first.
//
// Usage: bench_voice_audio [ROUNDS]   (default 5; run 0 warms up and is not counted)
#include <QCoreApplication>
#include <QFile>
#include <QThread>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <memory>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "e2e/app_process.h"
#include "e2e/page_driver.h"
#include "fakes/test_server.h"
#include "support/temp_folder.h"

using namespace velok;
using namespace velok::test;

namespace {

constexpr int k_calls = 235;
constexpr int k_samples = 4095; // per call: three 4096-sample blocks of a 48 kHz source
constexpr double k_sound_s = double(k_calls) * k_samples / 16000.0;
constexpr char k_log_variable[] = "VELOK_BENCH_ENGINE_LOG";

std::int64_t wall_ns()
{
    timespec t {};
    clock_gettime(CLOCK_REALTIME, &t);
    return std::int64_t(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

// Engine mode: every frame read whole from standard input; an audio frame's arrival and size
// go to the log, one line each, written at once.
int run_engine(const char *log_path)
{
    const int log = ::open(log_path, O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (log < 0)
        return 2;
    std::vector<char> payload;
    for (;;) {
        unsigned char head[5];
        if (std::fread(head, 1, sizeof head, stdin) != sizeof head)
            return 0;
        const std::uint32_t length = std::uint32_t(head[1]) | std::uint32_t(head[2]) << 8
            | std::uint32_t(head[3]) << 16 | std::uint32_t(head[4]) << 24;
        payload.resize(length);
        if (length > 0 && std::fread(payload.data(), 1, length, stdin) != length)
            return 0;
        if (head[0] == 'Q')
            return 0;
        if (head[0] != 'A')
            continue;
        char line[64];
        const int n = std::snprintf(
            line, sizeof line, "%lld %u\n", static_cast<long long>(wall_ns()), length);
        if (::write(log, line, std::size_t(n)) != n)
            return 2;
    }
}

struct Arrivals
{
    std::vector<std::int64_t> at;
    std::size_t bytes = 0;
};

// The log's lines from `from` on.
Arrivals read_log(const QString &path, int from)
{
    Arrivals out;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return out;
    const QList<QByteArray> lines = file.readAll().split('\n');
    for (int i = from; i < lines.size(); ++i) {
        const QList<QByteArray> parts = lines[i].split(' ');
        if (parts.size() != 2)
            continue;
        out.at.push_back(parts[0].toLongLong());
        out.bytes += parts[1].toULongLong();
    }
    return out;
}

// A second engine process, fed by the bare arm through a pipe of its own.
class BareEngine
{
public:
    BareEngine(const char *self, const QString &log)
    {
        int fds[2];
        if (::pipe(fds) != 0)
            return;
        m_pid = ::fork();
        if (m_pid == 0) {
            ::dup2(fds[0], 0);
            ::close(fds[0]);
            ::close(fds[1]);
            ::setenv(k_log_variable, log.toLocal8Bit().constData(), 1);
            ::execl(self, self, static_cast<char *>(nullptr));
            ::_exit(127);
        }
        ::close(fds[0]);
        m_out = ::fdopen(fds[1], "wb");
    }
    ~BareEngine()
    {
        if (m_out)
            std::fclose(m_out);
        if (m_pid > 0)
            ::waitpid(m_pid, nullptr, 0);
    }
    bool write_frame(const QByteArray &payload)
    {
        const auto n = std::uint32_t(payload.size());
        QByteArray frame(5, '\0');
        frame[0] = 'A';
        for (int i = 0; i < 4; ++i)
            frame[1 + i] = char((n >> (8 * i)) & 0xff);
        frame += payload;
        return std::fwrite(frame.constData(), 1, std::size_t(frame.size()), m_out)
            == std::size_t(frame.size())
            && std::fflush(m_out) == 0;
    }
    bool running() const { return m_out && m_pid > 0; }

private:
    pid_t m_pid = -1;
    std::FILE *m_out = nullptr;
};

// The tab's page and the bare arm's endpoint, on a thread of their own so that they answer
// while the bench waits on the debugging protocol.
class PageServer
{
public:
    explicit PageServer(BareEngine &bare)
    {
        m_context.moveToThread(&m_thread);
        m_thread.start();
        on_thread([this, &bare] {
            m_server = std::make_unique<TestServer>();
            m_server->route("/", [](const TestServer::Request &) {
                return TestServer::Reply::text(200, "text/html",
                    "<!doctype html><title>Sound</title><p>A page with sound.</p>");
            });
            m_server->route("/bare", [&bare](const TestServer::Request &r) {
                const bool put = bare.write_frame(r.body);
                return TestServer::Reply::text(put ? 200 : 500, "text/plain", {});
            });
            m_url = m_server->url("/");
        });
    }
    ~PageServer()
    {
        on_thread([this] { m_server.reset(); });
        m_thread.quit();
        m_thread.wait();
    }
    QByteArray url() const { return m_url; }

private:
    template <class F> void on_thread(F fn)
    {
        QMetaObject::invokeMethod(&m_context, fn, Qt::BlockingQueuedConnection);
    }
    QThread m_thread;
    QObject m_context;
    std::unique_ptr<TestServer> m_server;
    QByteArray m_url;
};

// The page's side: the calls' samples made once (a 440 Hz tone, 48 kHz stereo, mixed down and
// taken every third sample, as the page voice script does), then sent in one go; gives the wall
// time of the first send in ms.
const char *k_setup = R"JS(
(() => {
  const calls = [];
  let t = 0;
  for (let c = 0; c < %1; c += 1) {
    const out = new Float32Array(%2);
    for (let i = 0; i < out.length; i += 1, t += 3) {
      const left = 0.3 * Math.sin((2 * Math.PI * 440 * t) / 48000);
      const right = 0.3 * Math.sin((2 * Math.PI * 440 * t) / 48000 + 0.5);
      out[i] = (left + right) / 2;
    }
    calls.push(new Uint8Array(out.buffer));
  }
  window.__bench = { calls };
  return calls.length;
})()
)JS";

const char *k_bridge = R"JS(
(async () => {
  const first = performance.timeOrigin + performance.now();
  await Promise.all(window.__bench.calls.map((b) => __VELOK__.invoke('voice_audio', b)));
  return first;
})()
)JS";

const char *k_bare = R"JS(
(async () => {
  const first = performance.timeOrigin + performance.now();
  await Promise.all(window.__bench.calls.map((b) => fetch('/bare', { method: 'POST', body: b })));
  return first;
})()
)JS";

double median(std::vector<double> v)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

struct Arm
{
    PageDriver *page;
    bool isolated;
    const char *script;
    QString log;
    int seen = 0; // log lines of earlier rounds
};

// One round of one arm: the real-time factor, or a negative number when it failed.
double round_of(Arm &arm, std::size_t &frames)
{
    const QString script = QString::fromLatin1(arm.script);
    const auto first
        = arm.isolated ? arm.page->eval_isolated(script, 60000) : arm.page->eval(script, 60000);
    if (!first || !first->is_number()) {
        std::fprintf(stderr, "the page's sends failed: %s\n", arm.page->last_error().c_str());
        return -1;
    }
    const auto start_ns = std::int64_t(first->get<double>() * 1e6);
    // Everything has arrived, or nothing more comes for a second.
    Arrivals got;
    for (int quiet = 0; quiet < 20; ++quiet) {
        const std::size_t before = got.at.size();
        got = read_log(arm.log, arm.seen);
        if (got.at.size() >= std::size_t(k_calls))
            break;
        if (got.at.size() != before)
            quiet = 0;
        QThread::msleep(50);
    }
    arm.seen += int(got.at.size());
    frames = got.at.size();
    if (got.at.empty())
        return -1;
    const std::int64_t last = *std::max_element(got.at.begin(), got.at.end());
    return double(last - start_ns) / 1e9 / k_sound_s;
}

} // namespace

int main(int argc, char **argv)
{
    if (const char *log = std::getenv(k_log_variable))
        return run_engine(log);
    QCoreApplication app(argc, argv);
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    if (!qEnvironmentVariableIsSet("VELOK_BINARY_DIR"))
        qputenv("VELOK_BINARY_DIR", VELOK_BINARY_DIR);
    const QString self = QCoreApplication::applicationFilePath();

    TempFolder root;
    const QString app_log = root.file(QStringLiteral("engine-app.log"));
    const QString bare_log = root.file(QStringLiteral("engine-bare.log"));
    BareEngine bare(self.toLocal8Bit().constData(), bare_log);
    if (!bare.running()) {
        std::fprintf(stderr, "the bare engine did not start\n");
        return 1;
    }
    PageServer pages(bare);

    AppProcess velok(root);
    velok.debug_on();
    velok.env().insert(QStringLiteral("ZARN_E2E"), QStringLiteral("1"));
    velok.env().insert(QStringLiteral("VELOK_VOICE_TEST"), QString());
    velok.env().insert(QStringLiteral("VELOK_VOICE_BIN"), self);
    velok.env().insert(QString::fromLatin1(k_log_variable), app_log);
    // The start's look for the translation service finds the page server, which answers.
    velok.env().insert(QStringLiteral("ZARN_E2E_MIRELO_BASE"), QString::fromUtf8(pages.url()));
    velok.start();
    const int port = velok.debug_port();
    PageDriver ui, tab;
    if (!velok.wait_for_output(QStringLiteral("ui loaded"))
        || !ui.connect(port, QStringLiteral("velok://app/index.html"))
        || !ui.wait_for(QStringLiteral("!!window.__VELOK__"))) {
        std::fprintf(stderr, "velok-app did not come up:\n%s\n", qPrintable(velok.output()));
        return 1;
    }
    const QString url = QString::fromUtf8(pages.url());
    if (!ui.eval(QStringLiteral("__VELOK__.invoke('tab_list').then((l) => "
                                "__VELOK__.invoke('tab_navigate', {id: l.activeId, url: '%1'}))"
                                ".then(() => true)")
                     .arg(url))
        || !tab.connect_loaded(port, url)) {
        std::fprintf(stderr, "the tab did not load: %s\n", tab.last_error().c_str());
        return 1;
    }
    const auto started = ui.eval(QStringLiteral("__VELOK__.invoke('voice_start', {})"));
    if (!started || (*started)["ok"] != true) {
        std::fprintf(stderr, "voice_start failed: %s %s\n", ui.last_error().c_str(),
            started ? started->dump().c_str() : "");
        return 1;
    }
    const QString setup = QString::fromLatin1(k_setup).arg(k_calls).arg(k_samples);
    if (!tab.eval(setup) || !tab.eval_isolated(setup)) {
        std::fprintf(stderr, "the page's samples were not made: %s\n", tab.last_error().c_str());
        return 1;
    }

    Arm bridge { &tab, true, k_bridge, app_log };
    Arm plain { &tab, false, k_bare, bare_log };
    std::vector<double> bridge_rtf, bare_rtf, ratios;
    std::printf(
        "%d calls of %d samples (%.1f s of sound) per round\n", k_calls, k_samples, k_sound_s);
    for (int r = 0; r <= rounds; ++r) {
        double rtf[2] = { 0, 0 };
        std::size_t frames[2] = { 0, 0 };
        const bool bridge_first = r % 2 == 0;
        for (int side = 0; side < 2; ++side) {
            const bool is_bridge = (side == 0) == bridge_first;
            const int i = is_bridge ? 0 : 1;
            rtf[i] = round_of(is_bridge ? bridge : plain, frames[i]);
            if (rtf[i] < 0)
                return 1;
        }
        if (r == 0)
            continue;
        std::printf("round %d (%s first): bridge RTF %.4f (%zu frames)  bare RTF %.4f (%zu frames)"
                    "  ratio %.2f\n",
            r, bridge_first ? "bridge" : "bare", rtf[0], frames[0], rtf[1], frames[1],
            rtf[0] / rtf[1]);
        bridge_rtf.push_back(rtf[0]);
        bare_rtf.push_back(rtf[1]);
        ratios.push_back(rtf[0] / rtf[1]);
    }
    std::printf(
        "median: bridge RTF %.4f (%.0f× real time)  bare RTF %.4f  ratio bridge/bare %.2f\n",
        median(bridge_rtf), 1 / median(bridge_rtf), median(bare_rtf), median(ratios));
    ui.eval(QStringLiteral("__VELOK__.invoke('voice_stop').then(() => true)"));
    return velok.stop() == 0 ? 0 : 1;
}
