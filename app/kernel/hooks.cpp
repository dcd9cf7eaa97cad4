/*
 * Holds one process-wide hook behind a mutex; registering replaces the previous one.
 */
#include "kernel/hooks.h"

#include <mutex>

namespace velok::kernel {

namespace {
std::mutex g_hooks_lock;
LookChangedHook g_look_changed;
} // namespace

void set_look_changed_hook(LookChangedHook hook)
{
    std::lock_guard lock(g_hooks_lock);
    g_look_changed = std::move(hook);
}

void look_changed(host::AppHost &app, bool language_changed)
{
    LookChangedHook hook;
    {
        // Copied under the lock but called after its release, so a hook may register another
        // without deadlock.
        std::lock_guard lock(g_hooks_lock);
        hook = g_look_changed;
    }
    if (hook)
        hook(app, language_changed);
}

} // namespace velok::kernel
