#pragma once

#include <string_view>

namespace velok::core {

// Marks a Russian source text that is translated where it is shown, not where it is written
// (tables of labels): the dictionaries' check collects every text marked so.
constexpr std::string_view source_text(std::string_view text)
{
    return text;
}

} // namespace velok::core
