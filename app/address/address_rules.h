#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "address/typed_address.h"
#include "core/result.h"
#include "core/url.h"

namespace velok::address {

// Whether the text's host part (before any "/" and ":") ends in a label of two or more
// alphabetic characters after a dot that is not the first character. UTF-8.
bool looks_like_domain(std::string_view text);

// The address-bar rules for a trimmed, non-empty text that is no shortcut: the text to parse
// as a URL (as typed, or with "http://" or "https://" in front), or nothing when the text is
// to be searched for.
std::optional<std::string> address_candidate(std::string_view trimmed);

// What the address bar reads of the program's state, each only when a rule needs it.
struct AddressContext
{
    // The search address of a query with the chosen provider.
    std::function<std::string(std::string_view query)> search;
    // The new-tab page with its query.
    std::function<core::Url()> newtab;
};

// The address bar: empty → new-tab page; "@" shortcut; an address; else a search.
core::Url resolve_address(const TypedAddress &typed, const AddressContext &ctx);

// A typed or passed-in address read leniently: "https://" put in front unless the text already
// starts with one of the schemes a tab may open directly.
core::Result<core::Url> parse_url(const TypedAddress &typed);

// http, https or the program's own scheme, with "/" right after the scheme's ":".
bool is_https(const core::Url &url);
std::optional<core::Url> keep_if_https(const core::Result<core::Url> &parsed);

} // namespace velok::address
