/*
 * Answers questions about the configured infrastructure by fetching the shared state from the
 * application and running a short function under its read lock, so an answer is a copy or a plain
 * bool that stays valid after the lock is released.
 */
#include "infra/infra_state.h"

#include "host/app_host.h"
#include "infra/hash_rules.h"
#include "kernel/app_state.h"

namespace velok::infra {

std::shared_ptr<InfraShared> infra_shared(host::AppHost &app)
{
    return app.state<kernel::AppState>().infra;
}

std::optional<InfraConfig> current_config(host::AppHost &app)
{
    const auto shared = infra_shared(app);
    if (!shared)
        return std::nullopt;
    return shared->read([](const InfraState &s) { return s.config; });
}

std::string configured_host(host::AppHost &app)
{
    const auto config = current_config(app);
    return config ? config->host : std::string();
}

bool is_infra_host(host::AppHost &app, std::string_view host)
{
    const auto shared = infra_shared(app);
    // A null pointer gives false before the lock is touched.
    return shared && shared->read([host](const InfraState &s) { return is_infra_host(s, host); });
}

bool is_infra_url(host::AppHost &app, std::string_view url)
{
    const auto shared = infra_shared(app);
    return shared && shared->read([url](const InfraState &s) { return is_infra_page(s, url); });
}

} // namespace velok::infra
