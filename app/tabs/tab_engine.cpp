#include "tabs/tab_engine.h"

#include <QDesktopServices>
#include <QFile>
#include <QNetworkAccessManager>
#include <QWebEngineHistory>
#include <QWebEngineLoadingInfo>
#include <QWebEngineNavigationRequest>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineSettings>
#include <qcoro/qcorotimer.h>

#include <cmath>
#include <cstdio>

#include "address/address_rules.h"
#include "address/icon_fetch.h"
#include "address/search.h"
#include "address/site_icons.h"
#include "address/start_pages.h"
#include "history/history_store.h"
#include "host/app_host.h"
#include "host/runtime.h"
#include "host/scheme.h"
#include "kernel/app_state.h"
#include "kernel/events.h"
#include "kernel/popup.h"
#include "settings/password_page.h"
#include "settings/password_store.h"
#include "settings/settings_store.h"
#include "tabs/open_policy.h"
#include "tabs/script_result.h"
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

address::AppBases app_bases(host::AppHost &app)
{
    auto &state = app.state<kernel::AppState>();
    address::AppBases bases;
    if (const auto alt = state.ui_url_alt.get())
        bases.ui_url_alt = alt->toStdString();
    if (const auto ui = state.ui_url.get())
        bases.ui_url = ui->toStdString();
    return bases;
}

core::Locked<InfraHooks> &infra_hooks()
{
    static core::Locked<InfraHooks> hooks;
    return hooks;
}

bool is_infra_host(const QString &host)
{
    const auto test = infra_hooks().lock()->is_infra_host;
    return test && !host.isEmpty() && test(host);
}

// A copy of the settings, or the defaults while none are loaded.
settings::Settings settings_copy(host::AppHost &app)
{
    auto &store = app.state<kernel::AppState>().settings;
    if (!store)
        return {};
    return store->lock()->settings;
}

// The history of this run, if it keeps one.
history::HistoryStore *history_store(host::AppHost &app)
{
    return app.state<kernel::AppState>().history.get();
}

// The icon fetches' own client, living on the runtime thread.
QNetworkAccessManager *icon_client()
{
    static thread_local QNetworkAccessManager *client = new QNetworkAccessManager;
    return client;
}

// Fetches the first usable candidate and hands it to the tab (if it still shows `page_url`)
// and to the history's site icons.
QCoro::Task<void> fetch_favicon(
    host::AppHost *app, TabId id, QString page_url, QStringList candidates)
{
    address::InfraHash hash = [](const QString &host) {
        const auto hooks = infra_hooks().get();
        if (!hooks.hash_for || !hooks.is_infra_host || !hooks.is_infra_host(host))
            return QByteArray();
        return hooks.hash_for(host);
    };
    auto await1 = address::find_site_icon(
        candidates, address::icon_get(icon_client()), hash, address::favicon_cache());
    const std::optional<QString> icon = co_await await1;
    if (!icon)
        co_return;
    const QString data_url = *icon;
    auto await2 = host::on_main([app, id, page_url, data_url] {
        const bool changed = set_tab_favicon(tabs_state(*app).table, id, page_url, data_url);
        if (auto *h = history_store(*app))
            h->set_site_icon(page_url.toStdString(), data_url.toStdString());
        if (changed)
            tab_ops(*app).emit_update();
    });
    co_await await2;
}

// The collector's answer: the title and history state for the tab, the candidates for the
// fetch. The tab's address stays what the engine reported.
void tab_icons_found(host::AppHost &app, TabId id, const QString &page_url, const QVariant &result)
{
    if (result.typeId() != QMetaType::QString)
        return;
    auto info
        = parse_script_result(QString::fromStdString(json(result.toString().toStdString()).dump()));
    if (!info || info->is_null())
        return;
    // A navigation may have begun between taking the address and running the script: the
    // tab then already reports the new address while the old document answered. Its title and
    // icons are not the new page's.
    if (auto reported = info->find("url");
        info->is_object() && reported != info->end() && reported->is_string()) {
        const QUrl document(QString::fromStdString(reported->get<std::string>()));
        if (document.adjusted(QUrl::RemoveFragment)
            != QUrl(page_url).adjusted(QUrl::RemoveFragment))
            return;
    }
    if (auto applied = apply_page_info(tabs_state(app).table, id, *info))
        if (auto *h = history_store(app))
            h->update_visit_title(applied->first.toStdString(), applied->second.toStdString());
    tab_ops(app).emit_update();
    const QStringList candidates = address::icon_candidates(*info);
    if (candidates.isEmpty())
        return;
    host::AppHost *a = &app;
    host::Runtime::instance().spawn(
        [a, id, page_url, candidates] { return fetch_favicon(a, id, page_url, candidates); });
}

// Runs the collector again a little later, for icons and titles that pages add after loading.
QCoro::Task<void> favicon_rerun_task(host::AppHost *app, TabId id, ViewHandle view)
{
    auto await1 = QCoro::sleepFor(std::chrono::milliseconds(2500));
    co_await await1;
    auto await2 = host::on_main([app, id, view] { run_favicon_collector(*app, id, view); });
    co_await await2;
}

// The per-page work after a finished load.
void page_finished(host::AppHost &app, TabId id, host::WebView *view, const QString &address)
{
    QString title;
    {
        auto t = tabs_state(app).table.lock();
        if (auto it = t->tabs.find(id); it != t->tabs.end())
            title = it->second.title;
    }
    if (auto *h = history_store(app))
        h->record_visit(address.toStdString(), title.toStdString());
    // A login the page reported before this load finished is offered to the user now.
    if (auto &passwords = app.state<kernel::AppState>().passwords)
        if (auto offer = settings::announce_password_offer(*passwords, id))
            kernel::emit_to_ui("password:offer", *offer);
    ViewHandle handle;
    {
        auto t = tabs_state(app).table.lock();
        if (auto it = t->tabs.find(id); it != t->tabs.end())
            handle = it->second.webview;
    }
    if (!handle || engine_view(handle) != view)
        return;
    run_favicon_collector(app, id, handle);
    host::AppHost *a = &app;
    host::Runtime::instance().spawn([a, id, handle] { return favicon_rerun_task(a, id, handle); });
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
        // The user agent is the profile's; every view of that profile announces the same one.
        const QString agent = m_app.state<kernel::AppState>().user_agent.get();
        QWebEngineProfile *profile = m_app.profile(kernel::is_private());
        if (!agent.isEmpty() && profile->httpUserAgent() != agent)
            profile->setHttpUserAgent(agent);
        host::WebViewOptions vs;
        vs.label = opts.label;
        vs.url = QUrl(opts.first_url);
        vs.page_scripts = tab_init_scripts(m_app);
        vs.geometry = to_rect(opts.geometry);
        vs.private_mode = kernel::is_private();
        host::WebView *view = m_app.add_child_webview(main, vs);
        if (!view)
            return core::fail("could not create the web view " + opts.label.toStdString());
        attach_handlers(id, view);
        return ViewHandle(std::make_shared<EngineTabView>(view));
    }

    core::Result<void> navigate(const ViewHandle &view, const QString &url) override
    {
        return navigate_tab(view, url);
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

    void close_popup() override { kernel::close_popup(m_app); }

    void emit_update(const json &list) override { kernel::emit_to_ui("tabs:update", list); }

    void start_show_task(TabId id, LoadWatch watch) override
    {
        host::AppHost *app = &m_app;
        host::Runtime::instance().spawn([app, id, watch] { return show_task(app, id, watch); });
    }

    void tab_closed(TabId id) override
    {
        if (auto &passwords = m_app.state<kernel::AppState>().passwords)
            settings::forget_tab_offer(*passwords, id);
    }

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
        page->settings()->setUnknownUrlSchemePolicy(
            QWebEngineSettings::AllowUnknownUrlSchemesFromUserInteraction);

        QObject::connect(page, &QWebEnginePage::loadingChanged, view,
            [app, id, view](const QWebEngineLoadingInfo &info) {
                // A link handed to another program is no page of this tab: it keeps its own.
                if (!loads_in_tab(info.url().scheme()))
                    return;
                const bool started = info.status() == QWebEngineLoadingInfo::LoadStartedStatus;
                const QString address = url_text(info.url());
                if (!record_page_load(
                        tabs_state(*app).table, id, started, address, history_of(view)))
                    return;
                tab_ops(*app).emit_update();
                if (!started)
                    page_finished(*app, id, view, address);
            });
        QObject::connect(page, &QWebEnginePage::urlChanged, view, [app, id, view](const QUrl &url) {
            if (!loads_in_tab(url.scheme()))
                return;
            if (record_page_url(tabs_state(*app).table, id, url_text(url), history_of(view)))
                tab_ops(*app).emit_update();
        });
        QObject::connect(
            page, &QWebEnginePage::titleChanged, view, [app, id](const QString &title) {
                const QString url = record_title(tabs_state(*app).table, id, title);
                if (auto *h = history_store(*app))
                    h->update_visit_title(url.toStdString(), title.toStdString());
                tab_ops(*app).emit_update();
            });
        watch_new_windows(*app, id, view);
        QObject::connect(page, &QWebEnginePage::navigationRequested, view,
            [app, view](QWebEngineNavigationRequest &request) {
                const QUrl url = request.url();
                if (request.isMainFrame() && take_first_page_action(*app, view, request)) {
                    request.reject();
                    return;
                }
                if (loads_in_tab(url.scheme())) {
                    request.accept();
                    return;
                }
                // Another program's scheme: the engine hands it to the system's opener only for a
                // navigation the user started (the page's unknown-scheme policy), never for one a
                // script or a frame makes on its own.
                if (request.isMainFrame())
                    request.accept();
                else
                    request.reject();
            });
        QObject::connect(page, &QWebEnginePage::featurePermissionRequested, view,
            [page](const QUrl &origin, QWebEnginePage::Feature feature) {
                const bool allow = permission_allowed(origin, is_infra_host);
                page->setFeaturePermission(origin, feature,
                    allow ? QWebEnginePage::PermissionGrantedByUser
                          : QWebEnginePage::PermissionDeniedByUser);
            });
    }

    // The first page's action link, taken over wherever it is followed; its action runs only
    // when the user clicked it on the first page itself.
    static bool take_first_page_action(
        host::AppHost &app, host::WebView *view, const QWebEngineNavigationRequest &request)
    {
        const auto target = core::Url::parse(url_text(request.url()).toStdString());
        if (!target)
            return false;
        const bool from_first_page
            = request.navigationType() == QWebEngineNavigationRequest::LinkClickedNavigation
            && tabs::is_app_page(app, url_text(view->url()), "/first-page.html");
        const address::FirstPageAction action
            = address::first_page_action(app_bases(app), *target, from_first_page);
        if (action.run) {
            const auto run = infra_hooks().lock()->run_first_page_action;
            if (run) {
                const std::string value = *action.run;
                host::Runtime::instance().spawn([run, value]() -> QCoro::Task<void> {
                    run(value);
                    co_return;
                });
            }
        }
        return action.take_over;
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
    return *app.state<kernel::AppState>().tabs;
}

TabOps tab_ops(host::AppHost &app)
{
    return TabOps(tabs_state(app), engine_host(app));
}

namespace {

core::Url newtab_address(host::AppHost &app)
{
    const core::Url base = address::app_url(app_bases(app));
    const settings::Settings s = settings_copy(app);
    address::NewtabLook look;
    look.engine_id = s.search_engine;
    look.theme = s.theme;
    look.accent = s.accent;
    look.newtab_bg = s.newtab_bg;
    look.language = s.language;
    return address::newtab_url(base, look);
}

} // namespace

QString newtab_url(host::AppHost &app)
{
    return QString::fromStdString(newtab_address(app).href());
}

QString home_url(host::AppHost &app)
{
    const std::string language = settings_copy(app).language;
    return QString::fromStdString(
        address::first_page_url(address::app_url(app_bases(app)), language).href());
}

void refresh_start_pages(host::AppHost &app)
{
    std::vector<std::pair<ViewHandle, QString>> pages;
    {
        auto t = tabs_state(app).table.lock();
        for (const auto &[id, tab] : t->tabs)
            pages.emplace_back(tab.webview, tab.url);
    }
    for (const auto &[view, url] : pages) {
        QString fresh;
        if (is_app_page(app, url, "/newtab.html"))
            fresh = newtab_url(app);
        else if (is_app_page(app, url, "/first-page.html"))
            fresh = home_url(app);
        // A tab whose view is gone has nothing to refresh.
        if (!fresh.isEmpty())
            (void)navigate_tab(view, fresh);
    }
}

QString search_address(host::AppHost &app, const QString &query)
{
    const std::string engine = settings_copy(app).search_engine;
    return QString::fromStdString(address::search_url(engine, query.toStdString()));
}

QString resolve_typed_address(host::AppHost &app, const QString &text)
{
    address::AddressContext ctx;
    ctx.search = [&app](std::string_view query) {
        return address::search_url(settings_copy(app).search_engine, query);
    };
    ctx.newtab = [&app] { return newtab_address(app); };
    return QString::fromStdString(address::resolve_address(text.toStdString(), ctx).href());
}

void set_infra_hooks(InfraHooks hooks)
{
    infra_hooks().set(std::move(hooks));
}

void run_favicon_collector(host::AppHost &app, TabId id, const ViewHandle &view)
{
    host::WebView *w = engine_view(view);
    if (!w)
        return;
    // The page's address is the engine's, taken now: an icon found for it lands only while the
    // tab still shows it.
    QString page_url;
    {
        auto t = tabs_state(app).table.lock();
        if (auto it = t->tabs.find(id); it != t->tabs.end())
            page_url = it->second.url;
    }
    static const QString script = script_resource(QStringLiteral("page_info.js"));
    host::AppHost *a = &app;
    // An isolated world: the page's own replacements of DOM and JSON functions do not reach it.
    w->page()->runJavaScript(script, QWebEngineScript::ApplicationWorld,
        [a, id, page_url](const QVariant &result) { tab_icons_found(*a, id, page_url, result); });
}

bool is_app_page(host::AppHost &app, const QString &url, std::string_view path)
{
    return address::is_app_page(app_bases(app), url.toStdString(), path);
}

core::Result<void> navigate_tab(const ViewHandle &view, const QString &url)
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

ViewHandle active_tab_webview(host::AppHost &app)
{
    auto t = tabs_state(app).table.lock();
    auto found = find_tab(*t, std::nullopt);
    return found ? found->webview : ViewHandle();
}

std::vector<host::PageScript> tab_init_scripts(host::AppHost &app)
{
    // In this order: page storage, noise suppression, saved-login texts, the tab page script,
    // page voice, look. Page storage, noise suppression, page voice and the look belong to
    // subsystems of their own and join here with them.
    // The saved-login texts and everything of the tab page script that calls commands live in
    // the bridge's world; the page's half only stands in for page functions.
    static const QString page_half = script_resource(QStringLiteral("tab_page.js"));
    static const QString bridge_half = script_resource(QStringLiteral("tab_page_bridge.js"));
    return {
        { settings::password_texts_script(settings_copy(app).language), true },
        { page_half, false },
        { bridge_half, true },
        { settings::password_page_script(), true },
    };
}

} // namespace velok::tabs
