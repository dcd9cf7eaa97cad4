#pragma once

#include <QString>
#include <QStringList>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/locked.h"
#include "core/result.h"
#include "core/url.h"
#include "tabs/load_signal.h"

namespace velok::tabs {

using TabId = std::uint32_t;

// A tab's web view as the table sees it: an opaque handle whose copies stay usable after the
// table's lock is released; operations on the view of a closed tab fail harmlessly.
class TabView
{
public:
    virtual ~TabView() = default;
};
using ViewHandle = std::shared_ptr<TabView>;

struct ViewRect
{
    double x = 0;
    double y = 0;
    double width = 800;
    double height = 600;
};

struct Tab
{
    ViewHandle webview;
    QString title;
    QString url;
    QString favicon;
    LoadSignal load_signal { true };
    double zoom = 1.0;
    TabId id = 0;
    bool loading = true;
    bool can_go_back = false;
    bool can_go_forward = false;
};

struct TabTable
{
    std::vector<TabId> order;
    std::optional<TabId> active;
    std::optional<TabId> shown;
    std::map<TabId, Tab> tabs;
    ViewRect rect;
    TabId next_id = 1;
    bool view_hidden = false;
};

// The last accepted sequence numbers of the two placement reports, and the UI document that
// numbered them (each new one numbers from 1 again).
struct ViewSeq
{
    QString document;
    std::uint64_t bounds = 0;
    std::uint64_t hidden = 0;
};

// The tabs of one window: the tab table and, under a lock of its own that is always taken
// before the table's, the placement sequence numbers. Each window has its own set, with its own
// order, active tab and page rectangle.
struct Tabs
{
    core::Locked<TabTable> table;
    core::Locked<ViewSeq> seq;
    // Where set, the numbers of new tabs come from this counter, which the sets of all windows
    // of the run share, so a number (and its view's label) names one tab in the whole program;
    // otherwise from the table's own `next_id`.
    std::shared_ptr<std::atomic<TabId>> shared_ids;
};

// Geometry handed to the host, in logical pixels of the main window.
struct ViewGeometry
{
    double x = 0;
    double y = 0;
    double width = 1;
    double height = 1;
    bool operator==(const ViewGeometry &) const = default;
};

// The shown view's place for a rectangle, and the place of every parked one.
ViewGeometry shown_geometry(const ViewRect &r);
ViewGeometry parked_geometry(const ViewRect &r);

struct NewView
{
    QString label;
    QString first_url;
    ViewGeometry geometry;
};

// What the table's operations need of the web-view host and the rest of the program. The
// real one drives engine views on the main thread; tests record the calls.
class TabHost
{
public:
    virtual ~TabHost() = default;

    virtual bool has_main_window() = 0;
    virtual core::Result<ViewHandle> create_view(TabId id, const NewView &opts) = 0;
    virtual core::Result<void> navigate(const ViewHandle &view, const QString &url) = 0;
    virtual void place(const ViewHandle &view, const ViewGeometry &g) = 0;
    virtual void show(const ViewHandle &view) = 0;
    virtual void hide(const ViewHandle &view) = 0;
    virtual void close(const ViewHandle &view) = 0;

    virtual void close_popup() = 0;
    virtual void emit_update(const json &list) = 0;
    // Shows the tab once its load signal moves (or after a short delay) if it is still the
    // active, unshown tab.
    virtual void start_show_task(TabId id, LoadWatch watch) = 0;
    // What other parts of the program drop when a tab closes (offers, microphone, voice).
    virtual void tab_closed(TabId id) = 0;

    virtual QString newtab_url() = 0;
    virtual bool is_app_page(const QString &url, std::string_view path) = 0;
};

// The tab with this id, or the active one: its id and a copy of its view handle.
struct FoundTab
{
    TabId id;
    ViewHandle webview;
};

// The operations of the tab table. They take the table's lock only for reads and writes and
// call the host with no lock held.
class TabOps
{
public:
    TabOps(Tabs &tabs, TabHost &host)
        : m_tabs(tabs)
        , m_host(host)
    { }

    core::Result<TabId> create_tab(const QString &url, bool activate, std::optional<TabId> follow);
    bool activate_tab(TabId id);
    void show_tab(TabId id);
    core::Result<void> close_tab(TabId id);
    // Closes every tab, the window's own end: unlike closing the last tab, no new tab follows.
    void close_all();
    json tab_list_json();
    void emit_update();

    // The show task's last step.
    void show_if_pending(TabId id);

    // Brings forward the first tab (in tab order) that shows the address's host, as it is;
    // otherwise loads the address in the active tab when that shows nothing of its own, or
    // opens it in a new active tab. The id of the tab that shows it.
    core::Result<TabId> open_in_tab(const core::Url &address);
    // As `open_in_tab`, but a tab found for the host is sent to the exact address unless it
    // shows it already.
    core::Result<TabId> open_account_url(const core::Url &address);

    // Placement.
    void set_view_bounds(const ViewRect &r);
    void set_view_hidden(bool hidden);

private:
    // The first tab in order whose address has this host (none for an empty host): its id,
    // address and view.
    std::optional<FoundTab> first_tab_on_host(const std::string &host, QString *url);
    // A blank page or one of the program's start pages.
    bool shows_nothing(const QString &url);

    Tabs &m_tabs;
    TabHost &m_host;
};

core::Result<FoundTab> find_tab(const TabTable &table, std::optional<TabId> id);

// The new zoom factor for a delta: 1.0 for exactly 0, otherwise kept within 0.25 and 5.0.
double next_zoom(double current, double delta);
// Under the table's lock: finds the tab (active when no id), stores the new factor.
core::Result<std::pair<double, ViewHandle>> store_zoom(
    core::Locked<TabTable> &table, std::optional<TabId> id, double delta);

} // namespace velok::tabs
