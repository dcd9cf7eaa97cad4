/*
 * Keeps the tab table and the engine views in step while tabs are opened, shown, closed and
 * listed. Operations copy what they need under the table's lock and release it before calling the
 * host, so the table can change between two locked blocks. The active id is the chosen tab and the
 * shown id is the one whose view fills the window's tab area; they differ while a new tab waits
 * behind the old one. Views other than the shown one are parked off to the left.
 */
#include "tabs/tab_table.h"

#include <algorithm>
#include <cmath>

#include "tabs/tab_list.h"

namespace velok::tabs {

// Width and height are held to at least 1, so a rectangle that is still empty gives a usable size.
ViewGeometry shown_geometry(const ViewRect &r)
{
    return { r.x, r.y, std::max(r.width, 1.0), std::max(r.height, 1.0) };
}

// Puts the right edge at least 64 left of the origin while keeping the size. With x 240 and width
// 1000 the view goes to -(240 + 1000 + 64) = -1304, and its right edge is at -304. A negative x
// counts as 0, which would otherwise pull the view back towards the window.
ViewGeometry parked_geometry(const ViewRect &r)
{
    const double w = std::max(r.width, 1.0);
    return { -(std::max(r.x, 0.0) + w + 64), r.y, w, std::max(r.height, 1.0) };
}

// Without an id the active tab is meant. The active id is looked up like any other, so one that is
// no longer in the table gives an error. The caller holds the lock.
core::Result<FoundTab> find_tab(const TabTable &table, std::optional<TabId> id)
{
    if (!id) {
        if (!table.active)
            return core::fail("No active tab");
        id = table.active;
    }
    auto it = table.tabs.find(*id);
    if (it == table.tabs.end())
        return core::fail("Tab " + std::to_string(*id) + " not found");
    return FoundTab { *id, it->second.webview };
}

// A delta of 0 resets to 1.0. Other results are held between 0.25 and 5.0: 4.9 plus 0.2 gives 5.0,
// and 0.3 minus 0.1 gives 0.25.
double next_zoom(double current, double delta)
{
    if (delta == 0)
        return 1.0;
    return std::min(std::max(current + delta, 0.25), 5.0);
}

// Reads and writes the zoom under one lock, so two quick steps both count. The new factor and the
// view are returned for the caller to apply, since nothing here touches the view.
core::Result<std::pair<double, ViewHandle>> store_zoom(
    core::Locked<TabTable> &table, std::optional<TabId> id, double delta)
{
    auto t = table.lock();
    if (!id) {
        if (!t->active)
            return core::fail("No active tab");
        id = t->active;
    }
    auto it = t->tabs.find(*id);
    if (it == t->tabs.end())
        return core::fail("Tab not found");
    it->second.zoom = next_zoom(it->second.zoom, delta);
    return std::pair { it->second.zoom, it->second.webview };
}

core::Result<TabId> TabOps::create_tab(
    const QString &url, bool activate, std::optional<TabId> follow)
{
    TabId id;
    {
        auto t = m_tabs.table.lock();
        // A shared counter, where there is one, keeps ids distinct across the tables that use it.
        // An id is used up even if creating the view fails below.
        id = m_tabs.shared_ids ? m_tabs.shared_ids->fetch_add(1) : t->next_id++;
    }
    LoadSignal load_signal(true);
    const QString label = QStringLiteral("tab-%1").arg(id);
    // Web pages start on a blank document and are sent to their address once the view
    // exists, so the view is set up before the first request leaves.
    const bool web = url.startsWith(QLatin1String("http:"), Qt::CaseInsensitive)
        || url.startsWith(QLatin1String("https:"), Qt::CaseInsensitive);
    const QString first_url = web ? QStringLiteral("about:blank") : url;

    if (!m_host.has_main_window())
        return core::fail("main window is gone");

    ViewRect rect;
    bool had_shown;
    {
        auto t = m_tabs.table.lock();
        rect = t->rect;
        // A shown id counts only if its tab is still in the table.
        had_shown = t->shown && t->tabs.count(*t->shown);
    }
    NewView opts { label, first_url, shown_geometry(rect) };
    if (had_shown)
        // Created out of sight; this first park uses x as it is.
        opts.geometry.x = -(rect.x + std::max(rect.width, 1.0) + 64);
    auto created = m_host.create_view(id, opts);
    if (!created)
        return core::fail(created.error());
    ViewHandle view = *created;
    if (first_url != url)
        (void)m_host.navigate(view, url);

    // Read again, because the view may have been hidden or resized while the host was creating
    // this one.
    bool hidden;
    {
        auto t = m_tabs.table.lock();
        hidden = t->view_hidden;
    }
    if (hidden)
        m_host.hide(view);
    {
        auto t = m_tabs.table.lock();
        rect = t->rect;
    }
    {
        // The tab enters the table only now, with its view ready, so a failed creation leaves no
        // entry behind.
        auto t = m_tabs.table.lock();
        Tab tab;
        tab.webview = view;
        tab.url = url;
        tab.id = id;
        tab.load_signal = std::move(load_signal);
        t->tabs.emplace(id, std::move(tab));
        auto pos = t->order.end();
        // The new tab goes directly after the one it follows, or to the end if that one is gone.
        if (follow) {
            auto f = std::find(t->order.begin(), t->order.end(), *follow);
            if (f != t->order.end())
                pos = f + 1;
        }
        t->order.insert(pos, id);
    }

    // Makes the tab active but leaves the old view on screen until the show task brings the new
    // one forward. In between, active and shown differ, which is the state show_if_pending tests
    // for.
    auto activate_behind_shown = [&] {
        m_host.close_popup();
        {
            auto t = m_tabs.table.lock();
            t->active = id;
        }
        emit_update();
        LoadWatch watch;
        {
            auto t = m_tabs.table.lock();
            auto it = t->tabs.find(id);
            if (it != t->tabs.end())
                watch = LoadWatch(it->second.load_signal.state());
        }
        m_host.start_show_task(id, std::move(watch));
    };

    // With nothing on screen there is no old view to wait behind, so an activated tab is shown at
    // once. A tab opened in the background still becomes active when no other tab is.
    if (activate) {
        if (!had_shown)
            activate_tab(id);
        else
            activate_behind_shown();
    } else {
        bool has_active;
        {
            auto t = m_tabs.table.lock();
            has_active = t->active && t->tabs.count(*t->active);
        }
        if (!had_shown && !has_active) {
            activate_tab(id);
        } else if (!had_shown) {
            m_host.place(view, parked_geometry(rect));
            emit_update();
        } else if (!has_active) {
            activate_behind_shown();
        } else {
            emit_update();
        }
    }
    return id;
}

bool TabOps::activate_tab(TabId id)
{
    m_host.close_popup();
    {
        auto t = m_tabs.table.lock();
        if (!t->tabs.count(id))
            return false;
        // Both must match: a tab that is active but still waiting behind the old view goes on and
        // is shown now.
        if (t->active == id && t->shown == id)
            return true;
        t->active = id;
    }
    show_tab(id);
    emit_update();
    return true;
}

void TabOps::show_tab(TabId id)
{
    ViewHandle view;
    ViewHandle previous;
    ViewRect rect;
    bool hidden;
    {
        auto t = m_tabs.table.lock();
        auto it = t->tabs.find(id);
        if (it == t->tabs.end())
            return;
        view = it->second.webview;
        if (t->shown && *t->shown != id) {
            auto prev = t->tabs.find(*t->shown);
            if (prev != t->tabs.end())
                previous = prev->second.webview;
        }
        // Recorded even while views are hidden, so that set_view_hidden later knows which view to
        // bring back.
        t->shown = id;
        rect = t->rect;
        hidden = t->view_hidden;
    }
    if (!hidden) {
        m_host.place(view, shown_geometry(rect));
        m_host.show(view);
    }
    // Parked only after the new view is in place, so the area is not left empty between the two.
    if (previous)
        m_host.place(previous, parked_geometry(rect));
}

// Does nothing if the user has moved to another tab meanwhile, or if this one is already shown or
// closed.
void TabOps::show_if_pending(TabId id)
{
    bool pending;
    {
        auto t = m_tabs.table.lock();
        pending = t->active == id && t->shown != id;
    }
    if (pending)
        show_tab(id);
}

core::Result<void> TabOps::close_tab(TabId id)
{
    std::optional<Tab> removed;
    std::optional<TabId> next;
    bool remain;
    {
        auto t = m_tabs.table.lock();
        auto it = t->tabs.find(id);
        if (it == t->tabs.end())
            return core::fail("Tab " + std::to_string(id) + " not found");
        // Moved out of the table so that the tab is destroyed after the lock is released.
        removed.emplace(std::move(it->second));
        t->tabs.erase(it);
        auto first = std::find(t->order.begin(), t->order.end(), id);
        const std::size_t p = first == t->order.end() ? 0 : std::size_t(first - t->order.begin());
        std::erase(t->order, id);
        if (t->shown == id)
            t->shown.reset();
        if (t->active == id) {
            t->active.reset();
            // The neighbour that slid into the closed tab's place takes over, or the last tab if
            // there is none. With order 4, 7, 9, closing 7 (p = 1) picks 9; closing 9 (p = 2, held
            // to 1) picks 7.
            if (!t->order.empty())
                next = t->order[std::min(p, t->order.size() - 1)];
        }
        remain = !t->order.empty();
    }
    ViewHandle view = removed->webview;
    removed.reset(); // ends the watches of its load signal
    m_host.close(view);
    m_host.tab_closed(id);
    if (next)
        activate_tab(*next);
    if (remain) {
        emit_update();
        return {};
    }
    // Closing the last tab opens a new tab page in its stead. An error from here concerns that
    // replacement; the closed tab is already gone.
    auto created = create_tab(m_host.newtab_url(), true, std::nullopt);
    if (!created)
        return core::fail(created.error());
    return {};
}

// Unlike close_tab, this opens no replacement and sends no update.
void TabOps::close_all()
{
    std::vector<std::pair<TabId, ViewHandle>> closed;
    {
        auto t = m_tabs.table.lock();
        for (TabId id : t->order)
            if (auto it = t->tabs.find(id); it != t->tabs.end())
                closed.emplace_back(id, it->second.webview);
        t->tabs.clear(); // ends the watches of their load signals
        t->order.clear();
        t->active.reset();
        t->shown.reset();
    }
    for (auto &[id, view] : closed) {
        m_host.close(view);
        m_host.tab_closed(id);
    }
}

namespace {

// An address that does not parse gives an empty host, which first_tab_on_host never matches
// because it turns an empty host away.
std::string host_of(const QString &url)
{
    auto parsed = core::Url::parse(url.toStdString());
    return parsed ? parsed->hostname() : std::string();
}

} // namespace

// Searches in tab order and writes the url only on a match.
std::optional<FoundTab> TabOps::first_tab_on_host(const std::string &host, QString *url)
{
    if (host.empty())
        return std::nullopt;
    auto t = m_tabs.table.lock();
    for (TabId id : t->order) {
        auto it = t->tabs.find(id);
        if (it == t->tabs.end() || host_of(it->second.url) != host)
            continue;
        *url = it->second.url;
        return FoundTab { id, it->second.webview };
    }
    return std::nullopt;
}

bool TabOps::shows_nothing(const QString &url)
{
    return url.isEmpty() || url == QLatin1String("about:blank")
        || m_host.is_app_page(url, "/newtab.html") || m_host.is_app_page(url, "/first-page.html");
}

// Tries three places in turn: a tab already on that host, which is activated with its page left as
// it is; the active tab, if it shows only a start page; and last a new tab.
core::Result<TabId> TabOps::open_in_tab(const core::Url &address)
{
    const QString href = QString::fromStdString(address.href());
    QString url;
    if (auto found = first_tab_on_host(address.hostname(), &url)) {
        activate_tab(found->id);
        return found->id;
    }
    std::optional<FoundTab> current;
    {
        auto t = m_tabs.table.lock();
        if (t->active)
            if (auto it = t->tabs.find(*t->active); it != t->tabs.end()) {
                current = FoundTab { it->first, it->second.webview };
                url = it->second.url;
            }
    }
    if (current && shows_nothing(url)) {
        if (auto r = m_host.navigate(current->webview, href); !r)
            return core::fail(r.error());
        return current->id;
    }
    return create_tab(href, true, std::nullopt);
}

// Differs from open_in_tab in that a tab found on the host is also sent to the exact address,
// unless it is already there.
core::Result<TabId> TabOps::open_account_url(const core::Url &address)
{
    const QString href = QString::fromStdString(address.href());
    QString url;
    auto found = first_tab_on_host(address.hostname(), &url);
    if (!found)
        return open_in_tab(address);
    activate_tab(found->id);
    if (url != href)
        if (auto r = m_host.navigate(found->webview, href); !r)
            return core::fail(r.error());
    return found->id;
}

json TabOps::tab_list_json()
{
    std::vector<TabRow> rows;
    std::optional<TabId> active;
    {
        auto t = m_tabs.table.lock();
        for (TabId id : t->order) {
            auto it = t->tabs.find(id);
            if (it == t->tabs.end())
                continue;
            const Tab &tab = it->second;
            rows.push_back({ tab.id, tab.title, tab.url, tab.favicon, tab.loading, tab.can_go_back,
                tab.can_go_forward });
        }
        active = t->active;
    }
    return build_tab_list(rows, active, [this](const QString &url, std::string_view path) {
        return m_host.is_app_page(url, path);
    });
}

void TabOps::emit_update()
{
    m_host.emit_update(tab_list_json());
}

void TabOps::set_view_bounds(const ViewRect &r)
{
    ViewHandle shown;
    std::vector<ViewHandle> others;
    bool hidden;
    {
        auto t = m_tabs.table.lock();
        // Stored even while hidden, since set_view_hidden places the view from this rectangle
        // later.
        t->rect = r;
        for (auto &[id, tab] : t->tabs) {
            if (t->shown == id)
                shown = tab.webview;
            else
                others.push_back(tab.webview);
        }
        hidden = t->view_hidden;
    }
    if (shown && !hidden)
        m_host.place(shown, shown_geometry(r));
    // Parked views move too, because their position depends on the width: at x 0, width 800 parks
    // at -864 and width 1200 at -1264.
    for (auto &v : others)
        m_host.place(v, parked_geometry(r));
}

void TabOps::set_view_hidden(bool hidden)
{
    ViewHandle shown;
    ViewRect rect;
    {
        auto t = m_tabs.table.lock();
        // The flag is kept even with no tab shown; create_tab and show_tab read it for later
        // views.
        t->view_hidden = hidden;
        if (t->shown) {
            auto it = t->tabs.find(*t->shown);
            if (it != t->tabs.end())
                shown = it->second.webview;
        }
        rect = t->rect;
    }
    if (!shown)
        return;
    if (hidden) {
        m_host.hide(shown);
    } else {
        // Placed before it is shown, as bounds set while hidden were not applied to this view.
        m_host.place(shown, shown_geometry(rect));
        m_host.show(shown);
    }
}

} // namespace velok::tabs
