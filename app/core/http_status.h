#pragma once

#include <string_view>

namespace velok::core {

// The standard reason phrase of an HTTP status code ("404" gives "Not Found"), or
// "<unknown status code>" for a code that has none.
std::string_view http_reason_phrase(int status);

} // namespace velok::core
