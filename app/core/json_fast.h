#pragma once

#include <string_view>

#include "core/json.h"

namespace velok::core {

// The value that `json::parse(text, nullptr, false)` gives for the same UTF-8 text, a discarded
// value where that fails, with every number of the same type. Strings are read a run of plain
// characters at a time rather than character by character, so a long text costs little more
// than its copy; any text this reader does not take on its own way (a fault, a byte-order mark,
// a deep nesting) is read by the library's parser instead.
json parse_json_fast(std::string_view text);

} // namespace velok::core
