#include "tabs/tab_engine.h"

#include <QElapsedTimer>
#include <QPointer>
#include <QTimer>
#include <QWebEngineHistory>
#include <QWebEngineLoadingInfo>
#include <QWebEngineNavigationRequest>
#include <QWebEngineProfile>
#include <QWebEngineSettings>
#include <qcoro/qcorotimer.h>

#include <cmath>

#include "history/history_store.h"
#include "host/app_host.h"
#include "host/runtime.h"
#include "host/script.h"
#include "kernel/app_state.h"
#include "kernel/events.h"
#include "kernel/popup.h"
#include "kernel/ui_windows.h"
#include "settings/settings_store.h"
#include "tabs/log.h"
#include "tabs/page_guard.h"
#include "tabs/speech_hooks.h"
#include "tabs/tab_engine_parts.h"
#include "tabs/tab_events.h"

// GCC 12 can destroy the temporaries of a co_await expression twice, so every awaited task is
// made in a statement of its own first.

namespace velok::tabs {

host::WebView *engine_view(const ViewHandle &handle)
{
    auto *v = dynamic_cast<EngineTabView *>(handle.get());
    return v ? v->get() : nullptr;
}

namespace engine {

QString url_text(const QUrl &url)
{
    // Without its user name and password: "http://bank.example:x@evil.example/" would read as
    // the bank in the address field, the tab list and the history.
    return url.toString(QUrl::RemoveUserInfo | QUrl::FullyEncoded);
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

settings::Settings settings_copy(host::AppHost &app)
{
    auto &store = app.state<kernel::AppState>().settings;
    if (!store)
        return {};
    return store->lock()->settings;
}

history::HistoryStore *history_store(host::AppHost &app)
{
    return app.state<kernel::AppState>().history.get();
}

} // namespace engine

namespace {

using namespace engine;

int to_px(double v)
{
    return int(std::lround(std::clamp(v, -1e9, 1e9)));
}

QRect to_rect(const ViewGeometry &g)
{
    return QRect(to_px(g.x), to_px(g.y), std::max(1, to_px(g.width)), std::max(1, to_px(g.height)));
}

// The address the engine shows for the view, unless that is a refused page of the program's.
QUrl held_url(host::WebView *view, const QUrl &shown)
{
    GuardedPage *guarded = GuardedPage::of(view->page());
    return guarded ? guarded->held(shown) : shown;
}

} // namespace

HistoryState engine::history_of(host::WebView *view)
{
    // Entries on either side, as Back and Forward go (the engine's own flags leave out pages
    // that went on without a user's click).
    auto *h = view->page()->history();
    const int index = h->currentItemIndex();
    return { index > 0, index + 1 < h->count() };
}

void engine::show_held_address(host::AppHost &app, TabId id, host::WebView *view)
{
    auto &table = tabs_of_tab(app, id).table;
    QUrl shown;
    QString title;
    {
        auto t = table.lock();
        auto it = t->tabs.find(id);
        if (it == t->tabs.end())
            return;
        shown = QUrl(it->second.url);
        title = it->second.title;
    }
    const QUrl held = held_url(view, shown);
    if (held == shown)
        return;
    const QString address = url_text(held);
    record_page_url(table, id, address, history_of(view));
    // The engine names a page without a title of its own by its address.
    if (QUrl(title) == shown)
        record_title(table, id, address);
    tab_ops_of_tab(app, id).emit_update();
}

namespace {

// What a tab's page tells of its loads, from the engine's report (`reported`, the address it
// gives) or from a load it did not report.
void load_changed(
    host::AppHost *app, TabId id, host::WebView *view, bool started, const QUrl &reported)
{
    // The view's own address, not the event's: a link that turns out to be a download reports
    // a load of the file while the page stays where it was. A new view has none before its
    // first load.
    const QUrl shown = view->url();
    const QString address = url_text(held_url(view, shown.isEmpty() ? reported : shown));
    if (!record_page_load(tabs_of_tab(*app, id).table, id, started, address, history_of(view)))
        return;
    tab_ops_of_tab(*app, id).emit_update();
    if (!started)
        page_finished(*app, id, view, address);
    if (const auto load = speech_tab_hooks().lock()->page_load)
        load(*app, id, started);
}

// The engine tells of a load from the start of its main-frame navigation to the moment the
// page stops loading, and keeps quiet about a navigation that starts while a load is under way.
// When that load then stops before the new document has begun loading, the new one's start and
// end are never told: its document is seen only as the address changes.
struct UnannouncedLoads
{
    bool reported = false; // the engine has told of a load that has not ended
    QUrl requested; // the last main-frame document asked for since a load was told of
    int generation = 0; // counts the engine's reports; a newer one ends the watch below
};

// Follows a load the engine did not announce to its end, which is when its document says it has
// loaded; the engine's next report of a load ends the watch, and so does a minute.
void follow_unannounced_load(host::AppHost *app, TabId id, host::WebView *view,
    const std::shared_ptr<UnannouncedLoads> &loads)
{
    const int generation = loads->generation;
    auto *timer = new QTimer(view);
    timer->setInterval(100);
    auto deadline = std::make_shared<QElapsedTimer>();
    deadline->start();
    QObject::connect(
        timer, &QTimer::timeout, view, [app, id, view, loads, generation, timer, deadline] {
            if (loads->generation != generation) {
                timer->deleteLater();
                return;
            }
            if (deadline->elapsed() > 60000) {
                timer->deleteLater();
                ++loads->generation;
                load_changed(app, id, view, false, view->url());
                return;
            }
            QPointer<host::WebView> ref(view);
            host::run_script(view, QStringLiteral("document.readyState"), view->bridge_world(),
                [app, id, ref, loads, generation, timer](core::Result<json> r) {
                    if (!ref || loads->generation != generation || !r || *r != "complete")
                        return;
                    timer->deleteLater();
                    ++loads->generation;
                    load_changed(app, id, ref, false, ref->url());
                });
        });
    timer->start();
}
QCoro::Task<void> show_task(host::AppHost *app, TabId id, LoadWatch watch)
{
    if (watch.valid()) {
        auto load_start = wait_watch(
            watch, std::chrono::steady_clock::now() + std::chrono::milliseconds(450), false);
        co_await load_start;
    }
    auto pause = QCoro::sleepFor(std::chrono::milliseconds(30));
    co_await pause;
    auto showing = host::on_main([app, id] { tab_ops_of_tab(*app, id).show_if_pending(id); });
    co_await showing;
}

// The host of one window's tab table: tab views as children of that window, each with its
// handlers.
class EngineTabHost : public TabHost
{
public:
    EngineTabHost(host::AppHost &app, QString window)
        : m_app(app)
        , m_window(std::move(window))
    { }

    bool has_main_window() override { return m_app.window(m_window) != nullptr; }

    core::Result<ViewHandle> create_view(TabId id, const NewView &opts) override
    {
        host::HostWindow *main = m_app.window(m_window);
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
        vs.make_page = [](QWebEngineProfile *profile, QObject *parent) {
            return new GuardedPage(profile, parent);
        };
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
        auto *w = engine_view(view);
        if (!w)
            return;
        w->show();
        // The keys were with the page that gave way to this one: they are this page's now.
        if (m_pass_focus) {
            m_pass_focus = false;
            w->take_focus();
        }
    }
    void hide(const ViewHandle &view) override
    {
        if (auto *w = engine_view(view)) {
            m_pass_focus = m_pass_focus || w->holds_focus();
            w->hide();
        }
    }
    void close(const ViewHandle &view) override
    {
        if (auto *w = engine_view(view)) {
            m_pass_focus = m_pass_focus || w->holds_focus();
            m_app.close_webview(w->label());
        }
    }

    void close_popup() override { kernel::close_popup(m_app); }

    void emit_update(const json &list) override
    {
        kernel::emit_to_window_ui(m_window, "tabs:update", list);
    }

    void start_show_task(TabId id, LoadWatch watch) override
    {
        host::AppHost *app = &m_app;
        host::Runtime::instance().spawn([app, id, watch] { return show_task(app, id, watch); });
    }

    void tab_closed(TabId id) override { tab_gone(m_app, id); }

    QString newtab_url() override { return tabs::newtab_url(m_app); }
    bool is_app_page(const QString &url, std::string_view path) override
    {
        return tabs::is_app_page(m_app, url, path);
    }

private:
    // What the page reports of its loads, address and title goes into the tab table.
    void attach_handlers(TabId id, host::WebView *view)
    {
        host::AppHost *app = &m_app;
        QWebEnginePage *page = view->page();
        page->settings()->setUnknownUrlSchemePolicy(
            QWebEngineSettings::AllowUnknownUrlSchemesFromUserInteraction);

        auto loads = std::make_shared<UnannouncedLoads>();
        QObject::connect(page, &QWebEnginePage::navigationRequested, view,
            [loads](QWebEngineNavigationRequest &request) {
                if (request.isMainFrame())
                    loads->requested = request.url().adjusted(QUrl::RemoveFragment);
            });
        QObject::connect(page, &QWebEnginePage::loadingChanged, view,
            [app, id, view, loads](const QWebEngineLoadingInfo &info) {
                // A link handed to another program is no page of this tab: it keeps its own.
                if (!loads_in_tab(info.url().scheme()))
                    return;
                const bool started = info.status() == QWebEngineLoadingInfo::LoadStartedStatus;
                loads->reported = started;
                // A load the engine tells of is no longer one to look after.
                ++loads->generation;
                // What was asked for is what loaded, unless it came too late for this load.
                if (started || loads->requested == view->url().adjusted(QUrl::RemoveFragment))
                    loads->requested.clear();
                load_changed(app, id, view, started, info.url());
            });
        QObject::connect(
            page, &QWebEnginePage::urlChanged, view, [app, id, view, loads](const QUrl &url) {
                if (!loads_in_tab(url.scheme()))
                    return;
                const QString address = url_text(held_url(view, url));
                if (record_page_url(tabs_of_tab(*app, id).table, id, address, history_of(view)))
                    tab_ops_of_tab(*app, id).emit_update();
                // A document asked for while the last load was ending, that the engine took for
                // part of it: the engine tells neither its start nor its end.
                if (!loads->reported && !loads->requested.isEmpty()
                    && loads->requested == url.adjusted(QUrl::RemoveFragment)) {
                    loads->requested.clear();
                    qCInfo(lcTabs) << "a load the engine did not announce: followed";
                    load_changed(app, id, view, true, url);
                    follow_unannounced_load(app, id, view, loads);
                }
            });
        QObject::connect(
            page, &QWebEnginePage::titleChanged, view, [app, id, view](const QString &given) {
                // The engine names a page without a title by its address: not a refused one.
                const QUrl named(given);
                const QUrl held = held_url(view, named);
                const QString title = named.isValid() && held != named ? url_text(held) : given;
                const QString url = record_title(tabs_of_tab(*app, id).table, id, title);
                page_title_changed(*app, url, bounded_title(title));
                tab_ops_of_tab(*app, id).emit_update();
            });
        if (auto *guarded = GuardedPage::of(page))
            QObject::connect(guarded, &GuardedPage::stayed, view,
                [app, id] { tab_ops_of_tab(*app, id).emit_update(); });
        attach_navigation_policy(m_app, id, view);
    }

    host::AppHost &m_app;
    QString m_window;
    bool m_pass_focus = false;
};

// One host per window label; labels are never reused in a run, and a host outlives its window
// so that no operation still under way can meet a freed one. Main thread.
EngineTabHost &engine_host(host::AppHost &app, const QString &window)
{
    static std::map<QString, std::unique_ptr<EngineTabHost>> hosts;
    auto &host = hosts[window];
    if (!host)
        host = std::make_unique<EngineTabHost>(app, window);
    return *host;
}

// The window's own set, or none.
std::shared_ptr<Tabs> own_tabs(kernel::AppState &state, const QString &window)
{
    if (window == QLatin1String(kernel::k_main_window))
        return state.tabs;
    auto sets = state.window_tabs.lock();
    auto it = sets->find(window);
    return it == sets->end() ? nullptr : it->second;
}

// The window whose set a call without a set of its own goes to.
QString window_or_current(kernel::AppState &state, const QString &window)
{
    if (own_tabs(state, window))
        return window;
    const QString current = kernel::ui_windows().current();
    return own_tabs(state, current) ? current : QString::fromLatin1(kernel::k_main_window);
}

} // namespace

Tabs &tabs_state(host::AppHost &app)
{
    return window_tabs(app, kernel::ui_windows().current());
}

TabOps tab_ops(host::AppHost &app)
{
    return tab_ops(app, kernel::ui_windows().current());
}

Tabs &window_tabs(host::AppHost &app, const QString &window)
{
    auto &state = app.state<kernel::AppState>();
    // The sets live as long as their window (ended on the main thread, like every caller).
    return *own_tabs(state, window_or_current(state, window));
}

TabOps tab_ops(host::AppHost &app, const QString &window)
{
    auto &state = app.state<kernel::AppState>();
    const QString target = window_or_current(state, window);
    return TabOps(*own_tabs(state, target), engine_host(app, target));
}

QString window_of_tab(host::AppHost &app, TabId id)
{
    auto &state = app.state<kernel::AppState>();
    std::vector<std::pair<QString, std::shared_ptr<Tabs>>> sets;
    sets.emplace_back(QString::fromLatin1(kernel::k_main_window), state.tabs);
    for (const auto &[window, tabs] : *state.window_tabs.lock())
        sets.emplace_back(window, tabs);
    for (const auto &[window, tabs] : sets)
        if (tabs && tabs->table.lock()->tabs.count(id))
            return window;
    return window_or_current(state, kernel::ui_windows().current());
}

Tabs &tabs_of_tab(host::AppHost &app, TabId id)
{
    return window_tabs(app, window_of_tab(app, id));
}

TabOps tab_ops_of_tab(host::AppHost &app, TabId id)
{
    return tab_ops(app, window_of_tab(app, id));
}

std::vector<std::shared_ptr<Tabs>> all_window_tabs(host::AppHost &app)
{
    auto &state = app.state<kernel::AppState>();
    // A run without tabs (a test of the menus, say) has no sets at all.
    std::vector<std::shared_ptr<Tabs>> sets;
    if (state.tabs)
        sets.push_back(state.tabs);
    for (const auto &[window, tabs] : *state.window_tabs.lock())
        if (tabs)
            sets.push_back(tabs);
    return sets;
}

void add_window_tabs(host::AppHost &app, const QString &window)
{
    auto &state = app.state<kernel::AppState>();
    if (own_tabs(state, window))
        return;
    // From now on every set draws its numbers from one counter, which starts past the first
    // window's numbers.
    if (!state.tabs->shared_ids) {
        const TabId next = state.tabs->table.lock()->next_id;
        state.tabs->shared_ids = std::make_shared<std::atomic<TabId>>(next);
    }
    auto tabs = std::make_shared<Tabs>();
    tabs->shared_ids = state.tabs->shared_ids;
    state.window_tabs.lock()->emplace(window, std::move(tabs));
}

void close_window_tabs(host::AppHost &app, const QString &window)
{
    auto &state = app.state<kernel::AppState>();
    std::shared_ptr<Tabs> tabs = own_tabs(state, window);
    if (!tabs)
        return;
    TabOps(*tabs, engine_host(app, window)).close_all();
    if (window != QLatin1String(kernel::k_main_window))
        state.window_tabs.lock()->erase(window);
}

ViewHandle active_tab_webview(host::AppHost &app)
{
    return active_tab_webview(app, kernel::ui_windows().current());
}

ViewHandle active_tab_webview(host::AppHost &app, const QString &window)
{
    auto t = window_tabs(app, window).table.lock();
    auto found = find_tab(*t, std::nullopt);
    return found ? found->webview : ViewHandle();
}

} // namespace velok::tabs
