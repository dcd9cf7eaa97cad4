#pragma once

#include <QString>

#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>

#include "infra/infra_config.h"

namespace velok::host {
class AppHost;
}

namespace velok::infra {

// The one `InfraState` of the run behind its reader-writer lock, shared (counted) by the
// application state, the tab views' request marking and the background tasks. Readers hold
// the lock only to copy what they need: never across a network request, a cookie-store call, a
// dialog or a script. Where a reader also takes the tab table's lock, this one comes first.
class InfraShared
{
public:
    explicit InfraShared(InfraState state)
        : m_state(std::move(state))
    { }

    template <class F> auto read(F &&f) const
    {
        std::shared_lock lock(m_mutex);
        return f(static_cast<const InfraState &>(m_state));
    }
    template <class F> auto write(F &&f)
    {
        std::unique_lock lock(m_mutex);
        return f(m_state);
    }

private:
    mutable std::shared_mutex m_mutex;
    InfraState m_state;
};

// The run's shared state; set by start-up before anything else can run.
std::shared_ptr<InfraShared> infra_shared(host::AppHost &app);

// A copy of the configuration in force, or none.
std::optional<InfraConfig> current_config(host::AppHost &app);
// The configured base domain; empty while nothing is configured.
std::string configured_host(host::AppHost &app);
// Whether a host name (as a parsed URL gives it, without port) is the infrastructure's domain
// or one of its subdomains; false while nothing is configured. Any thread.
bool is_infra_host(host::AppHost &app, std::string_view host);
// Whether a tab's address is a page of the infrastructure (false when it does not parse or has
// no host); in the self-test mode the test base's pages are too.
bool is_infra_url(host::AppHost &app, std::string_view url);

} // namespace velok::infra
