#pragma once

#include <QString>

#include <optional>

namespace velok::tabs {

// Whether the text's host part (before any "/" and ":") ends in a label of two or more
// alphabetic characters after a dot that is not the first character.
bool looks_like_domain(const QString &text);

// The address-bar rules for a trimmed, non-empty text that is no shortcut: the text to parse
// as a URL (as typed, or with "http://" or "https://" in front), or nothing when the text is
// to be searched for.
std::optional<QString> address_candidate(const QString &trimmed);

} // namespace velok::tabs
