/*
 * Decides whether a page may call a command by handing its labels and address to one process-wide
 * authority. Until `install_authority` has run, checks are refused and adding a capability fails.
 */
#include "host/access.h"

#include <atomic>

#include "host/scheme.h"

namespace velok::host {

namespace {
// Installed once by setup before any web view exists, never replaced afterwards.
std::unique_ptr<context::CommandAuthority> g_authority;
std::atomic<context::CommandAuthority *> g_current { nullptr };
} // namespace

void install_authority(std::unique_ptr<context::CommandAuthority> authority)
{
    // The first authority stays; a later one is destroyed with the argument.
    if (g_current.load())
        return;
    g_authority = std::move(authority);
    // Stored last, so a thread that reads a non-null pointer sees a finished authority.
    g_current.store(g_authority.get());
}

core::Result<void> add_capability(const context::Capability &capability)
{
    context::CommandAuthority *a = g_current.load();
    if (!a)
        return core::fail("no command authority");
    return a->add(capability);
}

std::uint64_t access_generation()
{
    const context::CommandAuthority *a = g_current.load();
    // The 1 keeps 0 for "none installed", so installing an authority at generation 0 still changes
    // the answer.
    return a ? a->generation() + 1 : 0;
}

bool is_app_origin(const QUrl &url)
{
    // Port -1 means the address names none; the same host with a port is another origin.
    return url.scheme() == QLatin1String(k_app_scheme) && url.host() == QLatin1String(k_app_host)
        && url.port() == -1;
}

bool check_access(
    const QString &key, const QString &label, const QString &window_label, const QUrl &url)
{
    const context::CommandAuthority *a = g_current.load();
    if (!a)
        return false;
    context::Caller caller;
    caller.label = label.toStdString();
    caller.window_label = window_label.toStdString();
    caller.local = is_app_origin(url);
    caller.url = url.toString(QUrl::FullyEncoded).toStdString();
    return a->allows(key.toStdString(), caller);
}

} // namespace velok::host
