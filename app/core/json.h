#pragma once

#include <nlohmann/json.hpp>

namespace velok {

// Member order is kept wherever a file or body is written.
using json = nlohmann::ordered_json;

} // namespace velok
