#pragma once

#include <string>
#include <string_view>

#include "core/result.h"

namespace velok::core {

// The value of one Base64 character (RFC 4648), in the standard alphabet or, with `url_safe`,
// the URL one ("-" and "_" for "+" and "/"); -1 for any other character.
int base64_sextet(char c, bool url_safe);

// Decodes Base64 written without padding. `canonical` also wants the bits behind the last
// character to be zero. Fails with "Base64: bad length", "Base64: invalid character" or
// "Base64: bad padding".
Result<std::string> decode_base64_unpadded(std::string_view text, bool url_safe, bool canonical);

} // namespace velok::core
