/*
 * Builds addresses from two constant tables, one of search providers and one of "@" shortcut
 * words. A search picks a provider row by id and puts the encoded query into its template. A
 * shortcut splits the typed text at the first white space into a word and a rest, and the rest
 * becomes the query of a hosted page. The rows and views handed out point at static data, so they
 * stay valid for the whole run.
 */
#include "address/search.h"

#include <QString>

#include <array>

#include "core/text.h"
#include "core/url.h"
#include "core/utf8.h"

namespace velok::address {

namespace {

// The first row also serves unknown ids, so reordering the table changes the fallback.
constexpr std::array<SearchEngine, 5> k_engines { {
    { "findara", "Findara", "https://findara.app/?value=%s" },
    { "duckduckgo", "DuckDuckGo", "https://html.duckduckgo.com/html/?q=%s" },
    { "google", "Google", "https://www.google.com/search?q=%s" },
    { "bing", "Bing", "https://www.bing.com/search?q=%s" },
    { "yandex", "Яндекс", "https://yandex.ru/search/?text=%s" },
} };

struct Shortcut
{
    std::string_view word;
    std::string_view page;
};

// Words must be lower-case here, because the typed word is lower-cased and then compared exactly.
constexpr std::array<Shortcut, 7> k_shortcuts { {
    { "ai", k_chat_page }, { "llm", k_chat_page },
    { "ии", k_chat_page }, // i18n-skip: typed shortcuts
    { "translate", k_translate_page }, { "translator", k_translate_page },
    { "перевод", k_translate_page }, // i18n-skip
    { "переводчик", k_translate_page }, // i18n-skip
} };

// Full Unicode lower-casing, so that "@ИИ" and "@Перевод" match.
std::string lower(std::string_view text)
{
    return QString::fromUtf8(text.data(), qsizetype(text.size())).toLower().toStdString();
}

} // namespace

std::span<const SearchEngine> search_engines()
{
    return k_engines;
}

const SearchEngine &search_engine_row(std::string_view engine_id)
{
    for (const SearchEngine &row : k_engines)
        if (row.id == engine_id)
            return row;
    return k_engines.front();
}

std::string search_url(std::string_view engine_id, std::string_view query)
{
    const std::string_view templ = search_engine_row(engine_id).url_template;
    const std::string encoded = core::form_urlencode(query);
    // One pass over the template, so "%s" inside the encoded query is never expanded again.
    std::string url;
    for (size_t i = 0; i < templ.size(); ++i) {
        // Near the end substr gives fewer than two characters, so the last character is compared
        // without overrunning the template.
        if (templ.substr(i, 2) == "%s") {
            url += encoded;
            ++i;
        } else {
            url += templ[i];
        }
    }
    return url;
}

std::optional<std::string> resolve_shortcut(const TypedAddress &typed)
{
    const std::string_view trimmed = typed.text();
    if (!trimmed.starts_with('@'))
        return std::nullopt;
    // `end` moves on only once a code point has proved not to be white space, so it stays on a
    // code-point boundary. "@ai  hello" stops at 3, which gives the word "ai" and, after trimming,
    // the rest "hello".
    size_t end = 1;
    while (end < trimmed.size()) {
        size_t next = end;
        if (core::is_white_space(core::next_code_point(trimmed, next)))
            break;
        end = next;
    }
    const std::string word = lower(trimmed.substr(1, end - 1));
    const std::string_view rest = core::trim_white_space(trimmed.substr(end));
    for (const Shortcut &s : k_shortcuts) {
        if (word != s.word)
            continue;
        std::string address(s.page);
        if (!rest.empty())
            address += "/?q=" + core::form_urlencode(rest);
        return address;
    }
    // An unknown word such as "@foo" gives nothing, and resolve_address goes on to its address and
    // search rules.
    return std::nullopt;
}

} // namespace velok::address
