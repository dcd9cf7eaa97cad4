#pragma once

#include <string_view>

namespace velok::voice {

// The voice activity model built into the program.
std::string_view silero_model();

} // namespace velok::voice
