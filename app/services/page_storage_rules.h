#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "context/authority.h"
#include "core/json.h"
#include "core/result.h"
#include "infra/infra_files.h"

namespace velok::services {

inline constexpr char k_storage_refused[]
    = "MireloStorage is available only on infrastructure pages";

// put, get or del on the map; put and del write the file and answer true, or fail with the
// reason it was not written (the map keeps the change either way, for the next write).
core::Result<json> page_storage_op(infra::PageStorage &storage, const std::string &op,
    const std::string &key, const std::optional<std::string> &value);

// Whether the calling document at `url` may use the store: an https page (or, in the
// self-test mode, a page of the test base's own origin) whose host `is_infra_host` accepts.
bool storage_caller_allowed(
    std::string_view url, const std::function<bool(std::string_view host)> &is_infra_host);

// The run-time grant for the tab views on `host`; none for an empty host, an IPv6 address, a
// host with a port or other characters.
std::optional<context::Capability> storage_capability(const std::string &host);

} // namespace velok::services
