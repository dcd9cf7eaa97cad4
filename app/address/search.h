#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "address/typed_address.h"

namespace velok::address {

// One row of the built-in provider table.
struct SearchEngine
{
    std::string_view id; // the value of the `searchEngine` setting
    std::string_view title;
    std::string_view url_template; // absolute https URL; "%s" stands for the encoded query
};

// The five providers, in the order the settings dialog lists them; the first is the default.
std::span<const SearchEngine> search_engines();

// The row whose id equals `engine_id` exactly, else the first row.
const SearchEngine &search_engine_row(std::string_view engine_id);

// The provider's template with every "%s" replaced by the form-encoded query (not trimmed).
std::string search_url(std::string_view engine_id, std::string_view query);

// The two hosted pages the "@" shortcuts open.
inline constexpr std::string_view k_chat_page = "https://chat.findara.app";
inline constexpr std::string_view k_translate_page = "https://translate.findara.app";

// "@ai question", "@Перевод text" …: the hosted page's address, or nothing. UTF-8 throughout.
std::optional<std::string> resolve_shortcut(const TypedAddress &typed);

} // namespace velok::address
