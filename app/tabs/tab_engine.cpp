#include "tabs/tab_engine.h"

#include <QDesktopServices>
#include <QFile>
#include <QWebEngineHistory>
#include <QWebEngineLoadingInfo>
#include <QWebEngineNavigationRequest>
#include <QWebEngineNewWindowRequest>
#include <QWebEngineSettings>
#include <qcoro/qcorotimer.h>

#include <cmath>
#include <cstdio>

#include "host/app_host.h"
#include "host/runtime.h"
#include "host/scheme.h"
#include "shell/app_state.h"
#include "shell/events.h"
#include "tabs/start_pages.h"
#include "tabs/tab_events.h"
#include "tabs/tabs_log.h"

Q_LOGGING_CATEGORY(lcTabs, "velok.tabs")

static void init_tabs_resources()
{
    Q_INIT_RESOURCE(tabs);
}

// GCC 12 can destroy the temporaries of a co_await expression twice, so every awaited task is
// made in a statement of its own first.

namespace velok::tabs {

host::WebView *engine_view(const ViewHandle &handle)
{
    auto *v = dynamic_cast<EngineTabView *>(handle.get());
    return v ? v->get() : nullptr;
}

namespace {

int to_px(double v)
{
    return int(std::lround(std::clamp(v, -1e9, 1e9)));
}

QRect to_rect(const ViewGeometry &g)
{
    return QRect(to_px(g.x), to_px(g.y), std::max(1, to_px(g.width)), std::max(1, to_px(g.height)));
}

HistoryState history_of(host::WebView *view)
{
    auto *h = view->page()->history();
    return { h->canGoBack(), h->canGoForward() };
}

QString url_text(const QUrl &url)
{
    return url.toString(QUrl::FullyEncoded);
}

// Schemes that tab pages load themselves; anything else belongs to another program.
bool loads_in_tab(const QString &scheme)
{
    static const QStringList schemes = { QStringLiteral("http"), QStringLiteral("https"),
        QStringLiteral("about"), QStringLiteral("data"), QStringLiteral("blob"),
        QStringLiteral("file"), QString::fromLatin1(host::k_app_scheme) };
    return schemes.contains(scheme);
}

QString script_resource(const QString &name)
{
    init_tabs_resources();
    QFile f(QStringLiteral(":/velok/tabs/") + name);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(f.readAll());
}

// A tab made active while another page is on screen comes forward once its page begins to
// load, or after a short delay.
QCoro::Task<void> show_task(host::AppHost *app, TabId id, LoadWatch watch)
{
    if (watch.valid()) {
        auto await1 = wait_watch(
            watch, std::chrono::steady_clock::now() + std::chrono::milliseconds(450), false);
        co_await await1;
    }
    auto await2 = QCoro::sleepFor(std::chrono::milliseconds(30));
    co_await await2;
    auto await3 = host::on_main([app, id] { tab_ops(*app).show_if_pending(id); });
    co_await await3;
}

class EngineTabHost : public TabHost
{
public:
    explicit EngineTabHost(host::AppHost &app)
        : m_app(app)
    { }

    bool has_main_window() override { return m_app.window(QStringLiteral("main")) != nullptr; }

    core::Result<ViewHandle> create_view(TabId id, const NewView &opts) override
    {
        host::HostWindow *main = m_app.window(QStringLiteral("main"));
        if (!main)
            return core::fail("main window is gone");
        host::WebViewOptions vs;
        vs.label = opts.label;
        vs.url = QUrl(opts.first_url);
        vs.init_scripts = tab_init_scripts(m_app);
        vs.geometry = to_rect(opts.geometry);
        vs.private_mode = shell::is_private();
        host::WebView *view = m_app.add_child_webview(main, vs);
        if (!view)
            return core::fail("could not create the web view " + opts.label.toStdString());
        attach_handlers(id, view);
        return ViewHandle(std::make_shared<EngineTabView>(view));
    }

    core::Result<void> navigate(const ViewHandle &view, const QString &url) override
    {
        host::WebView *w = engine_view(view);
        if (!w)
            return core::fail("the web view is gone");
        const QUrl target(url);
        if (!target.isValid())
            return core::fail("cannot navigate to " + url.toStdString());
        w->load(target);
        return {};
    }

    void place(const ViewHandle &view, const ViewGeometry &g) override
    {
        if (auto *w = engine_view(view))
            w->setGeometry(to_rect(g));
    }
    void show(const ViewHandle &view) override
    {
        if (auto *w = engine_view(view))
            w->show();
    }
    void hide(const ViewHandle &view) override
    {
        if (auto *w = engine_view(view))
            w->hide();
    }
    void close(const ViewHandle &view) override
    {
        if (auto *w = engine_view(view))
            m_app.close_webview(w->label());
    }

    void close_popup() override { }

    void emit_update(const json &list) override { shell::emit_to_ui("tabs:update", list); }

    void start_show_task(TabId id, LoadWatch watch) override
    {
        host::AppHost *app = &m_app;
        host::Runtime::instance().spawn([app, id, watch] { return show_task(app, id, watch); });
    }

    void tab_closed(TabId) override { }

    QString newtab_url() override { return tabs::newtab_url(m_app); }
    bool is_app_page(const QString &url, std::string_view path) override
    {
        return tabs::is_app_page(m_app, url, path);
    }

private:
    void attach_handlers(TabId id, host::WebView *view)
    {
        host::AppHost *app = &m_app;
        QWebEnginePage *page = view->page();
        // Other programs' schemes are handled by the navigation filter below, never by the
        // engine on its own.
        page->settings()->setUnknownUrlSchemePolicy(QWebEngineSettings::DisallowUnknownUrlSchemes);

        QObject::connect(page, &QWebEnginePage::loadingChanged, view,
            [app, id, view](const QWebEngineLoadingInfo &info) {
                const bool started = info.status() == QWebEngineLoadingInfo::LoadStartedStatus;
                if (record_page_load(tabs_state(*app).table, id, started, url_text(info.url()),
                        history_of(view)))
                    tab_ops(*app).emit_update();
            });
        QObject::connect(page, &QWebEnginePage::urlChanged, view, [app, id, view](const QUrl &url) {
            if (record_page_url(tabs_state(*app).table, id, url_text(url), history_of(view)))
                tab_ops(*app).emit_update();
        });
        QObject::connect(
            page, &QWebEnginePage::titleChanged, view, [app, id](const QString &title) {
                record_title(tabs_state(*app).table, id, title);
                tab_ops(*app).emit_update();
            });
        QObject::connect(page, &QWebEnginePage::newWindowRequested, view,
            [app, id](QWebEngineNewWindowRequest &request) {
                // No window of the engine's own: the page gets a tab after its own.
                const QString url = url_text(request.requestedUrl());
                host::post_to_main([app, id, url] {
                    auto r = tab_ops(*app).create_tab(url, true, id);
                    if (!r)
                        std::fprintf(stderr, "new window: %s\n", r.error().c_str());
                });
            });
        QObject::connect(page, &QWebEnginePage::navigationRequested, view,
            [](QWebEngineNavigationRequest &request) {
                const QUrl url = request.url();
                if (loads_in_tab(url.scheme())) {
                    request.accept();
                    return;
                }
                request.reject();
                // Only a link the user clicked in the page itself may start another program.
                if (request.isMainFrame()
                    && request.navigationType()
                        == QWebEngineNavigationRequest::LinkClickedNavigation)
                    QDesktopServices::openUrl(url);
            });
    }

    host::AppHost &m_app;
};

EngineTabHost &engine_host(host::AppHost &app)
{
    static EngineTabHost *host = new EngineTabHost(app);
    return *host;
}

} // namespace

Tabs &tabs_state(host::AppHost &app)
{
    return *app.state<shell::AppState>().tabs;
}

TabOps tab_ops(host::AppHost &app)
{
    return TabOps(tabs_state(app), engine_host(app));
}

namespace {

AppBases app_bases(host::AppHost &app)
{
    auto &state = app.state<shell::AppState>();
    AppBases bases;
    if (const auto alt = state.ui_url_alt.get())
        bases.ui_url_alt = alt->toStdString();
    if (const auto ui = state.ui_url.get())
        bases.ui_url = ui->toStdString();
    return bases;
}

} // namespace

// Until settings are kept, the new-tab page carries the default look and provider.
QString newtab_url(host::AppHost &app)
{
    return QString::fromStdString(tabs::newtab_url(app_url(app_bases(app)), NewtabLook {}).href());
}

QString home_url(host::AppHost &app)
{
    return QString::fromStdString(first_page_url(app_url(app_bases(app)), "").href());
}

bool is_app_page(host::AppHost &app, const QString &url, std::string_view path)
{
    return tabs::is_app_page(app_bases(app), url.toStdString(), path);
}

ViewHandle active_tab_webview(host::AppHost &app)
{
    auto t = tabs_state(app).table.lock();
    auto found = find_tab(*t, std::nullopt);
    return found ? found->webview : ViewHandle();
}

QStringList tab_init_scripts(host::AppHost &)
{
    // In this order: page storage, noise suppression, saved-login texts, the tab page script,
    // page voice, look. Each joins as its subsystem is present.
    QStringList scripts;
    scripts << script_resource(QStringLiteral("tab_page.js"));
    return scripts;
}

} // namespace velok::tabs
