#pragma once

#include <QByteArray>
#include <QString>

#include <optional>
#include <span>
#include <string_view>

namespace velok::tabs {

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

// The application/x-www-form-urlencoded byte serialisation of the text's UTF-8 bytes.
QByteArray form_urlencode(const QString &text);

// The provider's template with every "%s" replaced by the encoded query (not trimmed).
QString search_url(std::string_view engine_id, const QString &query);

// The two hosted pages the "@" shortcuts open.
inline constexpr char k_chat_page[] = "https://chat.findara.app";
inline constexpr char k_translate_page[] = "https://translate.findara.app";

// "@ai question", "@Перевод text" …: the hosted page's address, or nothing.
std::optional<QString> resolve_shortcut(const QString &text);

} // namespace velok::tabs
