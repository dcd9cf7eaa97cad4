#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace velok::core {

// Marks a Russian source text that is translated where it is shown, not where it is written
// (tables of labels): the dictionaries' check collects every text marked so.
constexpr std::string_view source_text(std::string_view text)
{
    return text;
}

// The text with each "{n}" replaced by the n-th value; a placeholder without a value stays.
inline std::string fill_placeholders(
    std::string_view text, std::initializer_list<std::string> values)
{
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const std::size_t n = i + 2 < text.size() && text[i] == '{' && text[i + 2] == '}'
            ? std::size_t(text[i + 1] - '0')
            : values.size();
        if (n < values.size()) {
            out += *(values.begin() + n);
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

} // namespace velok::core
