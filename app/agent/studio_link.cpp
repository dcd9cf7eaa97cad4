/*
 * Holds one process-wide set of studio callbacks behind a mutex; each query copies the set under
 * the lock and calls the copy unlocked, so a slow callback blocks nobody.
 */
#include "agent/studio_link.h"

#include <mutex>

namespace velok::agent {

namespace {
std::mutex g_mutex;
StudioLink g_link;

StudioLink current()
{
    std::lock_guard g(g_mutex);
    return g_link;
}
} // namespace

void set_studio_link(StudioLink link)
{
    std::lock_guard g(g_mutex);
    g_link = std::move(link);
}

std::optional<std::string> studio_key_for_base_url(const std::string &base_url)
{
    const StudioLink link = current();
    if (!link.key_for_base_url)
        return std::nullopt;
    return link.key_for_base_url(base_url);
}

QCoro::Task<core::Result<void>> ensure_studio_running(std::string base_url)
{
    // This copy lives in the coroutine frame, so the callable and its captures outlast the awaited
    // task.
    const StudioLink link = current();
    if (!link.ensure_running)
        co_return core::Result<void>();
    auto running = link.ensure_running(std::move(base_url));
    core::Result<void> r = co_await std::move(running);
    co_return r;
}

} // namespace velok::agent
