#pragma once

#include <QPointer>
#include <QString>
#include <qcoro/qcorotask.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "address/typed_address.h"
#include "core/json.h"
#include "core/result.h"
#include "host/webview.h"
#include "tabs/tab_table.h"

namespace velok::host {
class AppHost;
}

namespace velok::tabs {

// A tab's engine view; the pointer clears itself when the view is gone.
class EngineTabView : public TabView
{
public:
    explicit EngineTabView(host::WebView *view)
        : m_view(view)
    { }
    host::WebView *get() const { return m_view.data(); }

private:
    QPointer<host::WebView> m_view;
};

host::WebView *engine_view(const ViewHandle &handle);

// The tab sets of the windows and their operations over the engine host. Main thread. Each
// window has its own set; `tabs_state` and `tab_ops` without a window act on the current
// window's (the one the user worked in last), a window without a set of its own (as the
// account window) gets the current one's too.
Tabs &tabs_state(host::AppHost &app);
TabOps tab_ops(host::AppHost &app);
Tabs &window_tabs(host::AppHost &app, const QString &window);
TabOps tab_ops(host::AppHost &app, const QString &window);
// The window whose set holds the tab; the current window when none does.
QString window_of_tab(host::AppHost &app, TabId id);
Tabs &tabs_of_tab(host::AppHost &app, TabId id);
TabOps tab_ops_of_tab(host::AppHost &app, TabId id);
// Every window's set, the first window's first.
std::vector<std::shared_ptr<Tabs>> all_window_tabs(host::AppHost &app);
// A window after the first gets a set of its own; it numbers its tabs on from the others'.
void add_window_tabs(host::AppHost &app, const QString &window);
// The window ends: its tabs close and their views go. A later window keeps no set; the first
// window's stays, empty.
void close_window_tabs(host::AppHost &app, const QString &window);

// The program's own pages: the new-tab page with the chosen provider and look in its query,
// and the home page (the infrastructure's start page, else the first page in the interface
// language).
QString newtab_url(host::AppHost &app);
QString home_url(host::AppHost &app);
bool is_app_page(host::AppHost &app, const QString &url, std::string_view path);

// A typed address as a URL to load (never fails: anything else becomes a search).
QString resolve_typed_address(host::AppHost &app, const address::TypedAddress &typed);
// Navigates every tab that shows the new-tab page or the first page to its address built anew
// from the settings. Main thread.
void refresh_start_pages(host::AppHost &app);
// The search address of a query with the provider the settings name.
QString search_address(host::AppHost &app, const QString &query);

// What the infrastructure part tells the tabs once it is present; each may be empty, and then
// no host is an infrastructure host.
struct InfraHooks
{
    std::function<bool(const QString &host)> is_infra_host;
    // The "Mirelo-Hash" value a request to this address carries (empty: none).
    std::function<QByteArray(const QUrl &url)> hash_for;
    // Whether a main-frame load that began at `first` must not follow a redirect to `to` as
    // it is, since it would carry the hash there.
    std::function<bool(const QUrl &first, const QUrl &to)> redirect_takes_hash_away;
    // The first page's action link ("import"), run on the runtime.
    std::function<void(const std::string &action)> run_first_page_action;
    // The infrastructure's domain while a configuration is loaded, else empty.
    std::function<std::string()> host;
    // The infrastructure's start page, the home page while one is configured.
    std::function<std::optional<QString>()> start_page;
    // A tab finished loading this address in that view. Main thread.
    std::function<void(const QString &url, host::WebView *view)> page_loaded;
    // The platform look's init script of a new tab view (empty: none).
    std::function<QString()> look_init_script;
};
void set_infra_hooks(InfraHooks hooks);

// Runs after a tab has left its table and its view is closed (the voice session of that tab
// ends). Main thread.
using TabClosedHook = std::function<void(host::AppHost &app, TabId id)>;
void set_tab_closed_hook(TabClosedHook hook);

// Sends a tab's view to an address; the host's message when it refuses. Main thread.
core::Result<void> navigate_tab(const ViewHandle &view, const QString &url);

// Closes the tab once its page lets it go: a page that asks before it is left asks its user on
// its card first, and the tab closes on "Leave". `done` gets whether the tab closed now (false:
// the page asks its user), or why it could not.
void close_tab_when_left(
    host::AppHost &app, TabId id, std::function<void(core::Result<bool>)> done);
// How many pages of every window would lose what their user did there if the program quit now:
// `counted` gets it once each page has said (one that does not answer in time counts as not).
void count_pages_that_ask(host::AppHost &app, std::function<void(int)> counted);

// The active tab's view of the current window (or of `window`), or none.
ViewHandle active_tab_webview(host::AppHost &app);
ViewHandle active_tab_webview(host::AppHost &app, const QString &window);

// The init scripts of a tab view, in their fixed order, for the subsystems present, each in
// its script world.
std::vector<host::PageScript> tab_init_scripts(host::AppHost &app);
// Scripts of a later subsystem that come first in every new tab view (the page storage).
void set_leading_tab_scripts(std::vector<host::PageScript> scripts);

// Collects the page's title, history state and icon candidates, then fetches its icon for the
// tab and the history's site icons.
void run_favicon_collector(host::AppHost &app, TabId id, const ViewHandle &view);

// Runs a script in a tab's page (any thread but main); its completion value as JSON, or one
// message. A timeout of none waits without limit.
QCoro::Task<core::Result<json>> eval_in_tab(
    ViewHandle view, QString script, std::optional<std::chrono::milliseconds> timeout);

// Waits until the cell closes, the deadline passes, or: the cell holds false (`until_idle`), or
// a value was published since the watch started.
QCoro::Task<void> wait_watch(LoadWatch watch,
    std::optional<std::chrono::steady_clock::time_point> deadline, bool until_idle);

// Waits until the tab's page has finished loading (or the timeout passed, or the tab closed).
// A load the program started that waits for the page's question whether it may be left ends
// the wait when the question is asked.
QCoro::Task<void> wait_tab_load(host::AppHost &app, TabId id, std::chrono::milliseconds timeout);
// Whether the tab's page waits for its user's answer to a question.
QCoro::Task<bool> page_waits_for_user(ViewHandle view);

} // namespace velok::tabs
