// Tabs against bare web views in one run: the time from `create_tab` to the page's load end
// against a bare view loading the same page. With "--memory tabs|bare", one sample of the summed
// PSS of this process's tree with ten tabs or ten bare views; tests/bench/tab_memory.py takes
// them, each in a process of its own, alternated.
//
// Usage: bench_tabs [RUNS]   (offscreen; as root also QTWEBENGINE_DISABLE_SANDBOX=1)
//        bench_tabs --memory tabs|bare
#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QThread>
#include <QWebEngineView>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <memory>
#include <vector>

#include "core/locked.h"
#include "fakes/test_server.h"
#include "host/app_host.h"
#include "host/runtime.h"
#include "kernel/app_state.h"
#include "kernel/events.h"
#include "tabs/tab_engine.h"
#include "tabs/tab_table.h"

using namespace velok;

namespace {

// A page with a little of everything a real one has: text, a style, a script.
const QByteArray k_page = R"(<!doctype html><title>Bench</title>
<style>body{font:16px sans-serif}p{margin:4px}</style>
<script>document.addEventListener('DOMContentLoaded',()=>{document.body.dataset.ok='1'})</script>
<body>)"
    + QByteArray("<p>Lorem ipsum dolor sit amet, consectetur adipiscing elit.</p>").repeated(200);

class Server
{
public:
    Server()
    {
        m_server.otherwise([](const test::TestServer::Request &r) {
            const bool page = r.path.startsWith("/p");
            auto reply = test::TestServer::Reply::text(
                page ? 200 : 404, "text/html", page ? k_page : QByteArray("no"));
            reply.headers.emplaceBack("Cache-Control", "no-store");
            return reply;
        });
    }
    QString url(int n) const
    {
        return QString::fromUtf8(m_server.url("/p" + QByteArray::number(n)));
    }

private:
    test::TestServer m_server;
};

bool wait_for(const std::function<bool()> &done, int ms = 30000)
{
    QElapsedTimer t;
    t.start();
    while (!done()) {
        if (t.elapsed() > ms)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    return true;
}

struct Bench
{
    host::AppHost *app = nullptr;
    kernel::AppState *state = nullptr;
    host::HostWindow *main = nullptr;
    Server server;
    int next = 0;

    Bench()
    {
        host::Runtime::instance().start();
        app = new host::AppHost(context::AssetTable({}, {}));
        state = new kernel::AppState;
        state->tabs = std::make_shared<tabs::Tabs>();
        app->manage(state);
        main = app->create_window({ QStringLiteral("main"), QStringLiteral("bench"),
            QSize(1200, 800), QSize(400, 300), false });
        main->show();
    }

    bool tab_loaded(tabs::TabId id, const QString &url)
    {
        auto t = tabs::tabs_state(*app).table.lock();
        auto it = t->tabs.find(id);
        return it != t->tabs.end() && !it->second.loading && it->second.url == url;
    }

    // Milliseconds from `create_tab` to the tab's load end, or -1.
    double tab_load(bool keep = false)
    {
        const QString url = server.url(++next);
        QElapsedTimer t;
        t.start();
        auto id = tabs::tab_ops(*app).create_tab(url, true, std::nullopt);
        if (!id || !wait_for([&] { return tab_loaded(*id, url); }))
            return -1;
        const double ms = double(t.nsecsElapsed()) / 1e6;
        if (!keep)
            (void)tabs::tab_ops(*app).close_tab(*id);
        return ms;
    }

    // The same page in a bare child view of the same window and profile.
    double bare_load(bool keep = false)
    {
        const QString url = server.url(++next);
        host::WebViewOptions opts;
        opts.label = QStringLiteral("bare-%1").arg(next);
        opts.geometry = QRect(0, 80, 1200, 700);
        QElapsedTimer t;
        t.start();
        host::WebView *view = app->add_child_webview(main, opts);
        auto done = std::make_shared<bool>(false);
        QObject::connect(view, &QWebEngineView::loadFinished, view, [done](bool) { *done = true; });
        view->load(QUrl(url));
        view->show();
        if (!wait_for([&] { return *done; }))
            return -1;
        const double ms = double(t.nsecsElapsed()) / 1e6;
        if (!keep)
            app->close_webview(opts.label);
        return ms;
    }
};

// Summed PSS in KiB of this process and every process below it.
long tree_pss_kib(qint64 root)
{
    std::vector<qint64> pids { root };
    for (size_t i = 0; i < pids.size(); ++i) {
        QFile children(QStringLiteral("/proc/%1/task/%1/children").arg(pids[i]));
        if (children.open(QIODevice::ReadOnly))
            for (const QByteArray &p : children.readAll().split(' '))
                if (!p.trimmed().isEmpty())
                    pids.push_back(p.trimmed().toLongLong());
    }
    long total = 0;
    for (qint64 pid : pids) {
        QFile f(QStringLiteral("/proc/%1/smaps_rollup").arg(pid));
        if (!f.open(QIODevice::ReadOnly))
            continue;
        for (const QByteArray &line : f.readAll().split('\n'))
            if (line.startsWith("Pss:"))
                total += line.mid(4).trimmed().split(' ').value(0).toLong();
    }
    return total;
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// One memory sample in a fresh process: ten tabs or ten bare views, loaded and settled.
int memory_child(bool tabs_mode)
{
    Bench b;
    for (int i = 0; i < 10; ++i)
        if ((tabs_mode ? b.tab_load(true) : b.bare_load(true)) < 0)
            return 2;
    wait_for([] { return false; }, 3000);
    std::printf("%ld\n", tree_pss_kib(QCoreApplication::applicationPid()));
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication qapp(argc, argv);
    const QStringList args = QCoreApplication::arguments();
    if (args.size() > 2 && args[1] == QLatin1String("--memory"))
        return memory_child(args[2] == QLatin1String("tabs"));
    const int runs = args.size() > 1 ? std::max(1, args[1].toInt()) : 15;

    std::vector<double> tab_ms, bare_ms;
    {
        Bench b;
        // One of each first, so neither side pays for the engine's start.
        b.tab_load();
        b.bare_load();
        for (int i = 0; i < runs; ++i) {
            const bool tab_first = i % 2 == 0;
            for (int k = 0; k < 2; ++k) {
                const bool tab = (k == 0) == tab_first;
                const double ms = tab ? b.tab_load() : b.bare_load();
                if (ms >= 0)
                    (tab ? tab_ms : bare_ms).push_back(ms);
            }
        }
    }
    const double t = median(tab_ms), r = median(bare_ms);
    std::printf("load: tab median %.1f ms, bare median %.1f ms, ratio %.2f (%zu/%zu runs)\n", t, r,
        r > 0 ? t / r : 0.0, tab_ms.size(), bare_ms.size());

    host::Runtime::instance().stop();
    return 0;
}
