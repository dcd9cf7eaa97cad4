#include <QPointer>
#include <QTimer>
#include <QWebEngineNavigationRequest>

#include "address/address_rules.h"
#include "address/search.h"
#include "address/start_pages.h"
#include "host/app_host.h"
#include "host/runtime.h"
#include "host/scheme.h"
#include "host/script.h"
#include "host/webview.h"
#include "settings/settings_record.h"
#include "tabs/log.h"
#include "tabs/open_policy.h"
#include "tabs/page_guard.h"
#include "tabs/tab_engine_parts.h"
#include "tabs/tab_events.h"

// Where a tab's page may go: what loads in the tab and what belongs to another program, new
// windows, the first page's action link, permissions, and the program's own start pages and
// typed addresses.

namespace velok::tabs {

namespace {

// How long a page has to say whether quitting would lose what its user did there.
constexpr std::chrono::milliseconds k_quit_answer_time { 2000 };

} // namespace

namespace engine {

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

bool loads_in_tab(const QString &scheme)
{
    static const QStringList schemes = { QStringLiteral("http"), QStringLiteral("https"),
        QStringLiteral("about"), QStringLiteral("data"), QStringLiteral("blob"),
        QStringLiteral("file"), QString::fromLatin1(host::k_app_scheme) };
    return schemes.contains(scheme);
}

namespace {

bool redirect_takes_hash_away(const QUrl &first, const QUrl &to)
{
    const auto test = infra_hooks().lock()->redirect_takes_hash_away;
    return test && test(first, to);
}

// The first page's action link, taken over wherever it is followed; its action runs only
// when the user clicked it on the first page itself.
bool take_first_page_action(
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

// Where the frames' loads began: the engine does not say which frame a redirect is of, so a
// redirect is matched with the latest start it would take the hash away from.
class FrameStarts
{
public:
    void remember(const QUrl &url)
    {
        m_starts.removeAll(url);
        m_starts.append(url);
        if (m_starts.size() > 32)
            m_starts.removeFirst();
    }
    std::optional<QUrl> take_away_from(const QUrl &to)
    {
        for (qsizetype i = m_starts.size() - 1; i >= 0; --i) {
            if (redirect_takes_hash_away(m_starts[i], to))
                return m_starts.takeAt(i);
        }
        return std::nullopt;
    }

private:
    QList<QUrl> m_starts;
};

// The frame elements of the tab's document that asked for `start` load `to` instead; a frame
// inside another site's frame is out of reach and stays refused.
void ask_frame_afresh(host::WebView *view, const QUrl &start, const QUrl &to)
{
    const QString script
        = QStringLiteral("(() => { const from = %1, to = %2;"
                         " for (const f of document.querySelectorAll('iframe, frame'))"
                         " if (f.src === from) { f.src = to; return true; } return false; })()")
              .arg(QString::fromStdString(json(url_text(start).toStdString()).dump()),
                  QString::fromStdString(json(url_text(to).toStdString()).dump()));
    host::run_script(view, script, view->bridge_world(), [](core::Result<json>) {});
}

} // namespace

void attach_navigation_policy(host::AppHost &app_ref, TabId id, host::WebView *view)
{
    host::AppHost *app = &app_ref;
    QWebEnginePage *page = view->page();
    watch_new_windows(app_ref, id, view);
    // Where the main frame's current load began: the engine sends that request's headers again
    // at each of its redirects.
    auto chain_start = std::make_shared<QUrl>();
    auto frame_starts = std::make_shared<FrameStarts>();
    QObject::connect(page, &QWebEnginePage::navigationRequested, view,
        [app, id, view, chain_start, frame_starts](QWebEngineNavigationRequest &request) {
            if (GuardedPage *guarded = GuardedPage::of(view->page()))
                guarded->navigation_requested(request);
            const QUrl url = request.url();
            // Checked before a redirect is asked afresh below, which would make it the
            // program's own load.
            if (host::refuses_app_page(request, view->url())) {
                qCInfo(lcTabs).noquote() << "a page's way to" << url.toString() << "refused";
                request.reject();
                if (GuardedPage *guarded = GuardedPage::of(view->page());
                    guarded && request.isMainFrame()) {
                    guarded->refused(url);
                    // What the tab showed of the refused address goes once the engine is done.
                    QMetaObject::invokeMethod(
                        view, [app, id, view] { show_held_address(*app, id, view); },
                        Qt::QueuedConnection);
                }
                return;
            }
            if (request.isMainFrame()) {
                if (request.navigationType() != QWebEngineNavigationRequest::RedirectNavigation) {
                    *chain_start = url;
                } else if (redirect_takes_hash_away(*chain_start, url)) {
                    // Asked afresh, the new address gets only the headers that are its own.
                    request.reject();
                    if (GuardedPage *guarded = GuardedPage::of(view->page()))
                        guarded->restarting(url);
                    QMetaObject::invokeMethod(
                        view, [view, url] { view->load(url); }, Qt::QueuedConnection);
                    return;
                }
            } else if (request.navigationType()
                != QWebEngineNavigationRequest::RedirectNavigation) {
                frame_starts->remember(url);
            } else if (const auto start = frame_starts->take_away_from(url)) {
                // The same for a frame: refused, and its frame element, where the page's own
                // document holds it, asked to load the new address itself.
                request.reject();
                ask_frame_afresh(view, *start, url);
                return;
            }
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

} // namespace engine

using namespace engine;

void set_infra_hooks(InfraHooks hooks)
{
    infra_hooks().set(std::move(hooks));
}

core::Result<void> navigate_tab(const ViewHandle &view, const QString &url)
{
    host::WebView *w = engine_view(view);
    if (!w)
        return core::fail("the web view is gone");
    const QUrl target(url);
    if (!target.isValid())
        return core::fail("cannot navigate to " + url.toStdString());
    QPointer<host::WebView> view_ref(w);
    GuardedPage::own_load(w->page(), [view_ref, target] {
        if (view_ref)
            view_ref->load(target);
    });
    return {};
}

void close_tab_when_left(host::AppHost &app, TabId id, std::function<void(core::Result<bool>)> done)
{
    host::AppHost *a = &app;
    const auto close
        = [a, id]() -> core::Result<void> { return tab_ops_of_tab(*a, id).close_tab(id); };
    ViewHandle view;
    {
        auto t = tabs_of_tab(app, id).table.lock();
        auto found = find_tab(*t, id);
        if (!found) {
            done(core::fail(found.error()));
            return;
        }
        view = found->webview;
    }
    host::WebView *w = engine_view(view);
    GuardedPage *page = w ? GuardedPage::of(w->page()) : nullptr;
    if (!page) {
        auto r = close();
        done(r ? core::Result<bool>(true) : core::Result<bool>(core::fail(r.error())));
        return;
    }
    page->ask_to_close([close] { (void)close(); },
        [close, done = std::move(done)](bool may_close) {
            if (!may_close) {
                done(false);
                return;
            }
            auto r = close();
            done(r ? core::Result<bool>(true) : core::Result<bool>(core::fail(r.error())));
        });
}

void count_pages_that_ask(host::AppHost &app, std::function<void(int)> counted)
{
    std::vector<QPointer<GuardedPage>> pages;
    for (const auto &tabs : all_window_tabs(app)) {
        auto t = tabs->table.lock();
        for (const auto &[id, tab] : t->tabs)
            if (host::WebView *w = engine_view(tab.webview))
                if (GuardedPage *page = GuardedPage::of(w->page()))
                    pages.emplace_back(page);
    }
    struct Count
    {
        std::function<void(int)> counted;
        std::size_t left = 0;
        int asking = 0;
        void add(bool asks)
        {
            asking += asks ? 1 : 0;
            if (--left == 0 && counted)
                std::exchange(counted, nullptr)(asking);
        }
    };
    auto count = std::make_shared<Count>(Count { std::move(counted), pages.size() + 1, 0 });
    for (const QPointer<GuardedPage> &page : pages) {
        // Each page says once: its answer, or "no" when it gives none in time.
        auto said = std::make_shared<bool>(false);
        const auto say = [count, said](bool asks) {
            if (!std::exchange(*said, true))
                count->add(asks);
        };
        QTimer::singleShot(k_quit_answer_time, page, [say] { say(false); });
        page->would_ask_to_leave(say);
    }
    count->add(false);
}

namespace {

core::Url newtab_address(host::AppHost &app)
{
    const core::Url base = address::app_url(app_bases(app));
    const settings::Settings s = settings_copy(app);
    address::NewtabLook look;
    if (const auto host = infra_hooks().lock()->host)
        look.host = host();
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

static QString first_page_address(host::AppHost &app)
{
    const std::string language = settings_copy(app).language;
    return QString::fromStdString(
        address::first_page_url(address::app_url(app_bases(app)), language).href());
}

QString home_url(host::AppHost &app)
{
    const auto start = infra_hooks().lock()->start_page;
    if (start)
        if (auto page = start())
            return *page;
    return first_page_address(app);
}

bool is_app_page(host::AppHost &app, const QString &url, std::string_view path)
{
    return address::is_app_page(app_bases(app), url.toStdString(), path);
}

void refresh_start_pages(host::AppHost &app)
{
    std::vector<std::pair<ViewHandle, QString>> pages;
    for (const auto &tabs : all_window_tabs(app)) {
        auto t = tabs->table.lock();
        for (const auto &[id, tab] : t->tabs)
            pages.emplace_back(tab.webview, tab.url);
    }
    for (const auto &[view, url] : pages) {
        QString fresh;
        if (is_app_page(app, url, "/newtab.html"))
            fresh = newtab_url(app);
        else if (is_app_page(app, url, "/first-page.html"))
            fresh = first_page_address(app);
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

QString resolve_typed_address(host::AppHost &app, const address::TypedAddress &typed)
{
    address::AddressContext ctx;
    ctx.search = [&app](std::string_view query) {
        return address::search_url(settings_copy(app).search_engine, query);
    };
    ctx.newtab = [&app] { return newtab_address(app); };
    return QString::fromStdString(address::resolve_address(typed, ctx).href());
}

} // namespace velok::tabs
