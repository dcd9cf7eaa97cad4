#include "infra/hash_rules.h"

#include "core/url.h"
#include "infra/session_rules.h"

namespace velok::infra {

std::optional<std::string> mirelo_hash_for(const InfraState &state, std::string_view url)
{
    if (!state.config)
        return std::nullopt;
    auto parsed = core::Url::parse(url);
    if (!parsed || !parsed->host)
        return std::nullopt;
    const bool secure = parsed->scheme == "https" || parsed->scheme == "wss";
    if (secure && is_infra_host(state, parsed->hostname()))
        return state.config->hash;
    if (auto base = selftest_base()) {
        auto test = core::Url::parse(*base);
        if (test && test->host && test->origin() == parsed->origin())
            return state.config->hash;
    }
    return std::nullopt;
}

} // namespace velok::infra
