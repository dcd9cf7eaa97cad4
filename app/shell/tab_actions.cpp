/*
 * Carries out the shell's tab, zoom and noise actions. An action arrives with the host, its window
 * is noted at once, and the tab work is then handed to the main thread, where that window's table
 * and operations are looked up. The table's lock is held just long enough to copy out a tab id,
 * and the operation on that tab follows after release. Noise takes a separate path through the
 * settings store and needs no tabs.
 */
#include "shell/tab_actions.h"

#include <algorithm>

#include "host/app_host.h"
#include "host/runtime.h"
#include "host/webview.h"
#include "kernel/app_state.h"
#include "kernel/events.h"
#include "kernel/menu_items.h"
#include "kernel/ui_windows.h"
#include "settings/settings_apply.h"
#include "settings/settings_patch.h"
#include "settings/settings_store.h"
#include "shell/action_hooks.h"
#include "shell/action_route.h"
#include "shell/actions.h"
#include "speech/page_commands.h"
#include "tabs/tab_engine.h"

namespace velok::shell {

std::optional<tabs::TabId> step_target(const tabs::TabTable &table, bool next)
{
    const std::size_t n = table.order.size();
    if (n == 0)
        return std::nullopt;
    // With no usable active tab the count starts at place 0, so a step forward lands on the second
    // tab, not the first. A single tab steps to itself.
    std::size_t i = 0;
    if (table.active) {
        auto it = std::find(table.order.begin(), table.order.end(), *table.active);
        if (it != table.order.end())
            i = std::size_t(it - table.order.begin());
    }
    // Adding n before subtracting keeps the unsigned index from wrapping below zero: with three
    // tabs, back from 0 gives (0 + 2) % 3 = 2, and forward from 2 gives 3 % 3 = 0.
    return table.order[next ? (i + 1) % n : (i + n - 1) % n];
}

void step_tab(tabs::Tabs &tabs, tabs::TabOps &ops, bool next)
{
    std::optional<tabs::TabId> target;
    {
        auto t = tabs.table.lock();
        target = step_target(*t, next);
    }
    if (target)
        ops.activate_tab(*target);
}

void close_active_tab(tabs::Tabs &tabs, tabs::TabOps &ops)
{
    // The id is copied out so that the lock is free before the tab is closed.
    std::optional<tabs::TabId> active;
    {
        auto t = tabs.table.lock();
        active = t->active;
    }
    if (active)
        (void)ops.close_tab(*active);
}

bool toggle_noise(kernel::AppState &state)
{
    bool next = false;
    {
        // One hold of the lock, so that two quick switches cannot both read the same value.
        auto store = state.settings->lock();
        next = !store->settings.noise_suppression;
        json patch = json::object();
        patch["noiseSuppression"] = next;
        (void)settings::apply_settings_patch(*store, patch);
    }
    // Announced after the block above has released the store's lock.
    settings::announce_settings(state);
    return next;
}

namespace {

void zoom_active_tab(host::AppHost &app, const QString &window, double delta)
{
    // The new factor is stored first and then applied to the view that came back with it. When
    // nothing was stored, or the tab has no engine view, no page is zoomed.
    auto stored = tabs::store_zoom(tabs::window_tabs(app, window).table, std::nullopt, delta);
    if (!stored)
        return;
    if (host::WebView *view = tabs::engine_view(stored->second))
        view->setZoomFactor(stored->first);
}

} // namespace

void install_active_tab_lookup()
{
    // Both checks come before the lookup, so a call made before the state or its tabs exist gets
    // null.
    set_active_tab_view([](host::AppHost &app) -> host::WebView * {
        if (!app.has_state() || !app.state<kernel::AppState>().tabs)
            return nullptr;
        return tabs::engine_view(tabs::active_tab_webview(app));
    });
}

bool run_tab_action(host::AppHost &app, Action action)
{
    // The application state must already exist here. True means the action belongs to this
    // function, even if there was nothing to act on; false leaves it to the caller.
    kernel::AppState &state = app.state<kernel::AppState>();
    if (action == Action::Noise) {
        if (state.settings)
            speech::set_noise_suppression(app, toggle_noise(state));
        return true;
    }
    // Tested before the tabs are, so an action of another kind returns false whether or not tabs
    // exist.
    const bool known = action == Action::NextTab || action == Action::PrevTab
        || action == Action::NewTab || action == Action::CloseTab || action == Action::ZoomIn
        || action == Action::ZoomOut || action == Action::ZoomReset;
    if (!known)
        return false;
    if (!state.tabs)
        return true;
    // The lambda keeps this plain pointer, so the host must still exist when it runs.
    host::AppHost *a = &app;
    // The window the action came from, as it was when it came.
    const QString window = kernel::ui_windows().current();
    on_main_thread([a, action, window] {
        tabs::Tabs &tabs = tabs::window_tabs(*a, window);
        tabs::TabOps ops = tabs::tab_ops(*a, window);
        switch (action) {
        case Action::NextTab:
        case Action::PrevTab:
            step_tab(tabs, ops, action == Action::NextTab);
            break;
        case Action::NewTab:
            // The new tab's page gets the keys (its search field), wherever they went before.
            if (ops.create_tab(tabs::newtab_url(*a), true, std::nullopt).ok())
                if (auto *view = tabs::engine_view(tabs::active_tab_webview(*a, window)))
                    view->focus_when_shown();
            break;
        case Action::CloseTab: {
            // A page that asks before it is left asks on its card first.
            std::optional<tabs::TabId> active;
            {
                auto t = tabs.table.lock();
                active = t->active;
            }
            // The outcome of the close is ignored.
            if (active)
                tabs::close_tab_when_left(*a, *active, [](core::Result<bool>) {});
            break;
        }
        case Action::ZoomIn:
            zoom_active_tab(*a, window, 0.1);
            break;
        case Action::ZoomOut:
            zoom_active_tab(*a, window, -0.1);
            break;
        // Only ZoomReset gets here, because the check above let no other action through; it is
        // passed on as a delta of 0.
        default:
            zoom_active_tab(*a, window, 0);
            break;
        }
    });
    return true;
}

} // namespace velok::shell
