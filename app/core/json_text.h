#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "core/json.h"
#include "core/result.h"

namespace velok::core {

// Where and why a text is no JSON: line and column (from 1, in characters) of the text as it
// was written, comments and byte-order marks included, and the reader's own reason.
struct JsonTextFault
{
    std::size_t line = 0;
    std::size_t column = 0;
    std::string reason;
};

// Reads JSON as people write it by hand: leading byte-order marks, comments outside strings and
// trailing commas before "}" or "]" are dropped first. A failure's message is "line L, column
// C: " and the reader's reason; `fault`, when given, receives the same parts.
Result<json> parse_json_text(std::string_view text, JsonTextFault *fault = nullptr);

} // namespace velok::core
