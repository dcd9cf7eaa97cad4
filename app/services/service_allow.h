#pragma once

#include <string_view>

namespace velok::services {

// Whether the agent's service road may send this request: the service, the method (already
// upper-case) and the path as the caller gives it, before any route prefix, must match one row
// of the built-in table. No other effect.
bool is_request_allowed(std::string_view service, std::string_view method, std::string_view path);

} // namespace velok::services
