#pragma once

#include <string_view>

#include "core/json.h"
#include "core/result.h"

namespace velok::core {

// Reads exactly one RFC 8259 value: no byte-order mark, no comments, nothing but white space
// after the value, no member named twice in one object, no number beyond a double. Integer
// tokens stay integers (25 and 25.0 are told apart by the value's type).
Result<json> parse_json_strict(std::string_view text);

} // namespace velok::core
