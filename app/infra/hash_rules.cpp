/*
 * Decides from the configuration and an address whether the configured hash may go along; nothing
 * is sent or stored here. is_infra_page ignores the scheme, while mirelo_hash_for demands a secure
 * one outside the self-test origin. redirect_takes_hash_away compares the latter's answers for two
 * addresses.
 */
#include "infra/hash_rules.h"

#include "core/url.h"
#include "infra/session_rules.h"

namespace velok::infra {

namespace {

bool on_selftest_origin(const core::Url &url)
{
    const auto base = selftest_base();
    if (!base)
        return false;
    auto test = core::Url::parse(*base);
    return test && test->host && test->origin() == url.origin();
}

} // namespace

bool is_infra_page(const InfraState &state, std::string_view url)
{
    if (!state.config)
        return false;
    auto parsed = core::Url::parse(url);
    if (!parsed || !parsed->host)
        return false;
    return is_infra_host(state, parsed->hostname()) || on_selftest_origin(*parsed);
}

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
    if (on_selftest_origin(*parsed))
        return state.config->hash;
    return std::nullopt;
}

bool redirect_takes_hash_away(const InfraState &state, std::string_view first, std::string_view to)
{
    const auto carried = mirelo_hash_for(state, first);
    // If first carries "abc" and to gets none, the two differ and the answer is true; a first
    // address without a hash gives false.
    return carried && mirelo_hash_for(state, to) != carried;
}

} // namespace velok::infra
