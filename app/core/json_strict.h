#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/result.h"

namespace velok::core {

// Reads exactly one RFC 8259 value: no byte-order mark, no comments, nothing but white space
// after the value, no member named twice in one object, no number beyond a double. Integer
// tokens stay integers (25 and 25.0 are told apart by the value's type).
Result<json> parse_json_strict(std::string_view text);

// Where a member stands: the names of the members around it from the outside in, "[]" for an
// array element, then its own name.
using MemberPath = std::vector<std::string>;

// The same, except that a member named twice is let through where `repeat_allowed` says so; the
// later value then stands.
Result<json> parse_json_strict(
    std::string_view text, const std::function<bool(const MemberPath &)> &repeat_allowed);

} // namespace velok::core
