#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace velok::voice {

// The recognised text without noise marks, subtitle credits, lone letters and long words
// repeated; empty when nothing of speech is left.
std::string clean_transcript(std::string_view text);

// A language code from the recogniser's language token («<|ru|>» or «ru»), or none.
std::optional<std::string> normalize_language(std::string_view token);

// Full Unicode lower case.
std::string lower_case(std::string_view text);

} // namespace velok::voice
