/*
 * Keeps one replaceable hook per action and one active-tab lookup behind a single mutex, handing
 * out copies so that no installed function runs under the lock.
 */
#include "shell/action_hooks.h"

#include <map>
#include <mutex>

namespace velok::shell {

namespace {
std::mutex g_mutex;
std::map<Action, ActionHook> g_hooks;
ActiveTabView g_active_tab;
} // namespace

void set_action_hook(Action action, ActionHook hook)
{
    std::lock_guard g(g_mutex);
    g_hooks[action] = std::move(hook);
}

ActionHook action_hook(Action action)
{
    std::lock_guard g(g_mutex);
    auto it = g_hooks.find(action);
    return it == g_hooks.end() ? ActionHook() : it->second;
}

void set_active_tab_view(ActiveTabView lookup)
{
    std::lock_guard g(g_mutex);
    g_active_tab = std::move(lookup);
}

host::WebView *active_tab_view(host::AppHost &app)
{
    ActiveTabView lookup;
    {
        // Copied out first: the lookup may call back into these functions, and this mutex is not
        // recursive.
        std::lock_guard g(g_mutex);
        lookup = g_active_tab;
    }
    return lookup ? lookup(app) : nullptr;
}

} // namespace velok::shell
