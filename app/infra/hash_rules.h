#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "infra/infra_config.h"

namespace velok::infra {

// The "Mirelo-Hash" value a tab's request to `url` carries: the configuration's hash for an
// https (or wss) address on the infrastructure's host or a subdomain, and in the self-test mode
// for any address on the test base's origin. None for every other request, and over plain http,
// where the hash would travel readable.
std::optional<std::string> mirelo_hash_for(const InfraState &state, std::string_view url);

// Whether a tab's main-frame load that began at `first` must not follow a server redirect to
// `to` as it is. The engine sends the first request's headers again at every hop of a redirect
// chain, so a load that carries the hash goes on only to where the same hash goes.
bool redirect_takes_hash_away(const InfraState &state, std::string_view first, std::string_view to);

// Whether a page address belongs to the infrastructure: its host is the configured domain or a
// subdomain (any scheme), or, in the self-test mode, it lies on the test base's origin.
bool is_infra_page(const InfraState &state, std::string_view url);

} // namespace velok::infra
