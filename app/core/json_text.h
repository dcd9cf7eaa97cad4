#pragma once

#include <string_view>

#include "core/json.h"
#include "core/result.h"

namespace velok::core {

// Reads JSON as people write it by hand: leading byte-order marks, comments outside strings and
// trailing commas before "}" or "]" are dropped first. A failure carries the JSON reader's
// message, with line and column in the cleaned text.
Result<json> parse_json_text(std::string_view text);

} // namespace velok::core
