// Page translation and the page voice script in the built program.
//
// Translation: a page of 2,000 paragraphs, each its own text, is translated with the translate
// command against a loopback translation service that takes 20 ms per request. The bare
// reference replays the very requests the service received, four at a time in groups as the
// program sends them, with libcurl from the bench itself: the service's own time plus the
// transport's. The two are alternated; each round translates a freshly loaded page.
//
// Voice: a page plays espeak-ng speech in a loop while the engine runs in its test mode; windows
// with a session on the tab alternate with windows without one. For each window: the page's
// long tasks (a PerformanceObserver in the page) per minute and its main thread's task time
// per second (the protocol's Performance metrics).
//
// Usage: bench_page_speech [ROUNDS] [SECONDS]   (defaults 5 rounds, 20 s voice windows; with a
// display set the program draws on it, else offscreen).
#include <QCoreApplication>
#include <QElapsedTimer>

#include <algorithm>
#include <cstdio>
#include <curl/curl.h>
#include <string>
#include <thread>
#include <vector>

#include "bench/median.h"
#include "e2e/app_process.h"
#include "e2e/page_driver.h"
#include "e2e/sounds.h"
#include "fakes/static_http_server.h"
#include "fakes/translation_fake.h"
#include "support/temp_folder.h"

using namespace velok;
using namespace velok::test;

namespace {

constexpr int k_paragraphs = 2000;
constexpr int k_service_ms = 20;

TranslationFake::Answer upper(const std::string &body)
{
    const json request = json::parse(body, nullptr, false);
    std::string text = request.is_object() ? request.value("text", "") : "";
    for (char &c : text)
        c = char(std::toupper(static_cast<unsigned char>(c)));
    return { 200, json { { "translatedText", text } }.dump(),
        std::chrono::milliseconds(k_service_ms) };
}

QByteArray big_page()
{
    QByteArray html = "<!doctype html><title>Big</title><body>";
    for (int i = 0; i < k_paragraphs; ++i)
        html += "<p>Paragraph " + QByteArray::number(i) + " says something</p>";
    return html + "</body>";
}

size_t drop(char *, size_t size, size_t n, void *)
{
    return size * n;
}

// One POST of `body` to the service, as the program sends it.
bool post(const std::string &url, const std::string &body)
{
    CURL *curl = curl_easy_init();
    if (!curl)
        return false;
    curl_slist *headers = curl_slist_append(nullptr, "Content-Type: application/json");
    headers = curl_slist_append(headers, "Accept: application/json");
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, long(body.size()));
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, drop);
    const CURLcode rc = curl_easy_perform(curl);
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    return rc == CURLE_OK && status == 200;
}

// The requests replayed in groups of four, each group at once: milliseconds.
double bare_replay(const std::string &url, const std::vector<std::string> &bodies)
{
    QElapsedTimer timer;
    timer.start();
    for (size_t at = 0; at < bodies.size(); at += 4) {
        std::vector<std::thread> group;
        for (size_t i = at; i < std::min(bodies.size(), at + 4); ++i)
            group.emplace_back([&url, &bodies, i] { post(url, bodies[i]); });
        for (auto &t : group)
            t.join();
    }
    return double(timer.nsecsElapsed()) / 1e6;
}

class Bench
{
public:
    bool start()
    {
        const QByteArray wav = espeak_wav(m_root);
        if (wav.isEmpty()) {
            std::fprintf(stderr, "espeak-ng made no speech\n");
            return false;
        }
        m_server.set_page("/big", big_page());
        m_server.set("/speech.wav", { 200, "audio/wav", wav });
        m_server.set_page("/speech", R"HTML(<!doctype html><title>Speech</title>
<audio id="a" src="/speech.wav" loop></audio>
<button id="play" style="width:200px;height:80px" onclick="document.getElementById('a').play()">Play</button>
<script>
window.__long = [];
new PerformanceObserver((l) => { for (const e of l.getEntries()) window.__long.push(e.duration); })
  .observe({ type: 'longtask', buffered: true });
</script>)HTML");
        m_app.debug_on();
        m_app.env().insert(QStringLiteral("ZARN_E2E"), QStringLiteral("1"));
        m_app.env().insert(QStringLiteral("VELOK_VOICE_TEST"), QString());
        m_app.env().insert(
            QStringLiteral("ZARN_E2E_MIRELO_BASE"), QString::fromStdString(m_service.base()));
        if (qEnvironmentVariableIsSet("DISPLAY"))
            m_app.env().remove(QStringLiteral("QT_QPA_PLATFORM"));
        m_app.start();
        const int port = m_app.debug_port();
        if (!m_app.wait_for_output(QStringLiteral("ui loaded"), 60000)) {
            std::fprintf(stderr, "no UI: %s\n", m_app.output().toStdString().c_str());
            return false;
        }
        if (!m_ui.connect(port, QStringLiteral("velok://app/index.html"))
            || !m_ui.wait_for(QStringLiteral("!!window.__VELOK__")))
            return false;
        if (!m_ui.eval(QStringLiteral("__VELOK__.invoke('settings_update', {patch: "
                                      "{translateTarget: 'de'}}).then(() => true)")))
            return false;
        if (!navigate("/big"))
            return false;
        return m_tab.connect_loaded(port, QString::fromUtf8(m_server.url("/big")));
    }

    // A fresh copy of `path` in the tab.
    bool navigate(const char *path)
    {
        const QString url = QString::fromUtf8(m_server.url(path));
        return m_ui
            .eval(QStringLiteral("__VELOK__.invoke('tab_navigate', {id: null, url: '%1'})"
                                 ".then(() => true)")
                      .arg(url))
            .has_value();
    }

    bool reload()
    {
        return m_tab.eval(QStringLiteral("location.reload(), true")).has_value()
            && m_tab.wait_for(QStringLiteral("document.readyState === 'complete' && "
                                             "!document.documentElement.hasAttribute('data-velok-"
                                             "translated')"),
                30000);
    }

    // One translation of the page: milliseconds, and the requests it sent.
    bool translate(double &ms, std::vector<std::string> &bodies)
    {
        const size_t before = m_service.bodies().size();
        QElapsedTimer timer;
        timer.start();
        const auto result = m_ui.eval(QStringLiteral("__VELOK__.invoke('translate_page')"), 120000);
        ms = double(timer.nsecsElapsed()) / 1e6;
        if (!result || !result->is_object() || result->value("strings", 0) != k_paragraphs) {
            std::fprintf(stderr, "translation failed: %s\n",
                result ? result->dump().c_str() : m_ui.last_error().c_str());
            return false;
        }
        const auto all = m_service.bodies();
        bodies.assign(all.begin() + long(before), all.end());
        return m_tab.eval(QStringLiteral("document.querySelector('p').textContent"))
            == json("PARAGRAPH 0 SAYS SOMETHING");
    }

    std::string service_url() const { return m_service.base() + "/__translate/api/translate"; }

    bool voice_page()
    {
        if (!navigate("/speech"))
            return false;
        return m_tab.wait_for(QStringLiteral("location.pathname === '/speech' && "
                                             "document.readyState === 'complete'"),
                   15000)
            && m_tab.click_on(QStringLiteral("#play"))
            && m_tab.wait_for(QStringLiteral("!document.getElementById('a').paused"))
            && m_tab.call("Performance.enable", json::object()).has_value();
    }

    bool session(bool on)
    {
        if (on) {
            const auto r = m_ui.eval(QStringLiteral("__VELOK__.invoke('voice_start', {})"), 30000);
            return r && r->value("ok", false)
                && m_ui.wait_for(QStringLiteral("__VELOK__.invoke('voice_state').then((s) => "
                                                "s.session && s.session.status === 'running')"),
                    30000);
        }
        return m_ui.eval(QStringLiteral("__VELOK__.invoke('voice_stop').then(() => true)"))
            .has_value();
    }

    double task_seconds()
    {
        if (const auto m = m_tab.call("Performance.getMetrics", json::object()))
            for (const json &entry : m->value("metrics", json::array()))
                if (entry.value("name", "") == "TaskDuration")
                    return entry["value"].get<double>();
        return 0;
    }

    // One window of `seconds`: long tasks per minute and main-thread task ms per second.
    bool window(int seconds, double &long_per_min, double &task_ms_per_s)
    {
        m_tab.eval(QStringLiteral("window.__long = [], true"));
        const double before = task_seconds();
        QElapsedTimer timer;
        timer.start();
        pump_for(seconds);
        const double wall = double(timer.nsecsElapsed()) / 1e9;
        const double busy = task_seconds() - before;
        const auto n = m_tab.eval(QStringLiteral("window.__long.length"));
        if (!n || !n->is_number())
            return false;
        long_per_min = n->get<double>() * 60 / wall;
        task_ms_per_s = busy * 1000 / wall;
        return true;
    }

    int stop() { return m_app.stop(); }

private:
    // The protocol's sockets need the event loop while the bench waits.
    static void pump_for(int seconds)
    {
        QElapsedTimer t;
        t.start();
        while (t.elapsed() < qint64(seconds) * 1000) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }

    TempFolder m_root;
    TranslationFake m_service { upper };
    StaticHttpServer m_server;
    AppProcess m_app { m_root };
    PageDriver m_ui;
    PageDriver m_tab;
};

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const int rounds = argc > 1 ? std::max(1, atoi(argv[1])) : 5;
    const int seconds = argc > 2 ? std::max(5, atoi(argv[2])) : 20;
    if (!qEnvironmentVariableIsSet("VELOK_BINARY_DIR"))
        qputenv("VELOK_BINARY_DIR", VELOK_BINARY_DIR);
    curl_global_init(CURL_GLOBAL_DEFAULT);

    Bench bench;
    if (!bench.start())
        return 1;

    // Round 0 warms both sides up and gives the requests the bare side replays.
    std::vector<std::string> bodies;
    double warm = 0;
    if (!bench.translate(warm, bodies))
        return 1;
    std::vector<double> app_ms, bare_ms;
    std::printf("translation of %d paragraphs, %zu requests, service %d ms each\n", k_paragraphs,
        bodies.size(), k_service_ms);
    std::printf("| round | program ms | bare ms | program / bare |\n|---|---|---|---|\n");
    for (int r = 1; r <= rounds; ++r) {
        double a = 0, b = 0;
        std::vector<std::string> sent;
        for (int side = 0; side < 2; ++side) {
            if ((side == 0) == (r % 2 == 1)) {
                if (!bench.reload() || !bench.translate(a, sent))
                    return 1;
            } else {
                b = bare_replay(bench.service_url(), bodies);
            }
        }
        app_ms.push_back(a);
        bare_ms.push_back(b);
        std::printf("| %d | %.1f | %.1f | %.2f |\n", r, a, b, a / b);
    }
    std::printf("median program %.1f ms, bare %.1f ms, ratio %.2f, beyond the service %.1f ms\n\n",
        median(app_ms), median(bare_ms), median(app_ms) / median(bare_ms),
        median(app_ms) - median(bare_ms));

    if (!bench.voice_page())
        return 1;
    std::vector<double> on_long, on_task, off_long, off_task;
    std::printf("page voice script, %d s windows\n", seconds);
    std::printf("| round | session | long tasks / min | task ms / s |\n|---|---|---|---|\n");
    for (int r = 1; r <= rounds; ++r) {
        for (int side = 0; side < 2; ++side) {
            const bool on = (side == 0) == (r % 2 == 1);
            if (!bench.session(on))
                return 1;
            double l = 0, t = 0;
            if (!bench.window(seconds, l, t))
                return 1;
            (on ? on_long : off_long).push_back(l);
            (on ? on_task : off_task).push_back(t);
            std::printf("| %d | %s | %.1f | %.1f |\n", r, on ? "on" : "off", l, t);
        }
    }
    bench.session(false);
    std::printf("median with session: %.1f long tasks/min, %.1f ms/s; without: %.1f, %.1f ms/s; "
                "task time ratio %.2f\n",
        median(on_long), median(on_task), median(off_long), median(off_task),
        median(off_task) > 0 ? median(on_task) / median(off_task) : 0.0);
    curl_global_cleanup();
    return bench.stop() == 0 ? 0 : 1;
}
