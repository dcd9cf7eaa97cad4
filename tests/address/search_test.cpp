/*
 * Checks how a query becomes a provider's search URL and how "@" words lead to the chat and
 * translate pages. The provider table supplies an id, a title and a template, and the encoded
 * query takes the place of "%s" in the template. Shortcuts use the same form encoding but yield no
 * value when the text is not a shortcut, which lets a caller go on to other rules. Everything is a
 * plain function call on strings, with no setup.
 */
#include <gtest/gtest.h>

#include "address/search.h"

using namespace velok;

namespace {

struct SearchCase
{
    const char *engine;
    const char *query;
    const char *expected;
};

// The span accepts tables of different lengths. A failure is reported at the line in this helper,
// so the engine and query are added to the message to identify the row.
void expect_search_urls(std::span<const SearchCase> cases)
{
    for (const auto &c : cases)
        EXPECT_EQ(address::search_url(c.engine, c.query), c.expected)
            << c.engine << " / " << c.query;
}

} // namespace

TEST(SearchUrl, EveryProviderWithItsPathAndKey)
{
    const SearchCase cases[] = {
        { "findara", "a b", "https://findara.app/?value=a+b" },
        { "duckduckgo", "a b", "https://html.duckduckgo.com/html/?q=a+b" },
        { "google", "a b", "https://www.google.com/search?q=a+b" },
        { "bing", "a b", "https://www.bing.com/search?q=a+b" },
        { "yandex", "a b", "https://yandex.ru/search/?text=a+b" },
        // Ids are exact; anything else is the first row.
        { "Google", "x", "https://findara.app/?value=x" },
        { "", "x", "https://findara.app/?value=x" },
        { "altavista", "x", "https://findara.app/?value=x" },
    };
    expect_search_urls(cases);
}

// The encoding is that of HTML forms: a space becomes "+", a literal "+" becomes "%2B", and "*-._"
// stay as they are while "~" and "!" are escaped. The query "100%s" must come out as "100%25s", so
// a "%s" typed by the user is not taken for the template's placeholder.
TEST(SearchUrl, QueryIsFormEncodedAndNeverExpandedTwice)
{
    const SearchCase cases[] = {
        // Not trimmed; the empty query gives an empty value.
        { "google", "  x ", "https://www.google.com/search?q=++x+" },
        { "google", "", "https://www.google.com/search?q=" },
        { "google", "100%s", "https://www.google.com/search?q=100%25s" },
        { "google", "a&b=c+d/e?f#g", "https://www.google.com/search?q=a%26b%3Dc%2Bd%2Fe%3Ff%23g" },
        { "google", "*-._~!", "https://www.google.com/search?q=*-._%7E%21" },
        { "yandex", "привет",
            "https://yandex.ru/search/?text=%D0%BF%D1%80%D0%B8%D0%B2%D0%B5%D1%82" },
        { "bing", "\t\n", "https://www.bing.com/search?q=%09%0A" },
    };
    expect_search_urls(cases);
}

// The order is part of the contract, because the first row is the fallback for unknown ids.
TEST(SearchEngines, TableOrderTitlesAndTemplates)
{
    const auto rows = address::search_engines();
    // Guards the loop below, which indexes two arrays of five entries by row number.
    ASSERT_EQ(rows.size(), 5u);
    const char *ids[] = { "findara", "duckduckgo", "google", "bing", "yandex" };
    const char *titles[] = { "Findara", "DuckDuckGo", "Google", "Bing", "Яндекс" };
    for (std::size_t i = 0; i < rows.size(); ++i) {
        EXPECT_EQ(rows[i].id, ids[i]);
        EXPECT_EQ(rows[i].title, titles[i]);
        const std::string_view t = rows[i].url_template;
        EXPECT_TRUE(t.starts_with("https://")) << t;
        // Equal first and last positions rule out a second placeholder, but they are also equal
        // when there is none. The ends_with check below covers that case.
        EXPECT_EQ(t.find("%s"), t.rfind("%s")) << t;
        EXPECT_TRUE(t.ends_with("=%s")) << t;
    }
    // Compares addresses, not contents: the lookup must return a reference into the same table
    // that search_engines() exposes.
    EXPECT_EQ(&address::search_engine_row("nope"), &rows[0]);
}

// White space around the text and after the word is dropped, but white space inside the query is
// kept: "  @llm   hello  world " gives "hello++world". The word must match as a whole, ignoring
// case, so "@translate:de" is no shortcut.
TEST(Shortcuts, WordsTrimmingAndQueryEncoding)
{
    const std::string chat(address::k_chat_page);
    const std::string tr(address::k_translate_page);
    const struct
    {
        const char *typed;
        // No value means the text is not a shortcut. A shortcut without a query gives the page
        // address as it is, with no slash added, because the result is a string and not a parsed
        // URL.
        std::optional<std::string> expected;
    } cases[] = {
        { "@ai what is a monad", chat + "/?q=what+is+a+monad" },
        { "@Translator good morning", tr + "/?q=good+morning" },
        { "@ai", chat },
        { "@ai   ", chat },
        { "@AI", chat },
        { "@Llm x", chat + "/?q=x" },
        { "@ИИ вопрос", chat + "/?q=%D0%B2%D0%BE%D0%BF%D1%80%D0%BE%D1%81" },
        { "@перевод привет", tr + "/?q=%D0%BF%D1%80%D0%B8%D0%B2%D0%B5%D1%82" },
        { "@Переводчик x", tr + "/?q=x" },
        { "@translate x", tr + "/?q=x" },
        { "  @llm   hello  world ", chat + "/?q=hello++world" },
        { "@ai\thi", chat + "/?q=hi" },
        { "@ai\u00A0hi", chat + "/?q=hi" }, // no-break space
        { "\u3000@ai hi\u2028", chat + "/?q=hi" }, // ideographic space, line separator
        { "@ai a&b=c+d/e", chat + "/?q=a%26b%3Dc%2Bd%2Fe" },
        { "@translate:de hello", std::nullopt },
        { "@a i", std::nullopt },
        { "@gpt hi", std::nullopt },
        { "ask @ai", std::nullopt },
        { "@", std::nullopt },
        { "@ hi", std::nullopt },
        { "", std::nullopt },
        { "ai hi", std::nullopt },
    };
    for (const auto &c : cases) {
        const auto got = address::resolve_shortcut(address::TypedAddress(c.typed));
        if (!c.expected) {
            // The streamed part is evaluated only when the check fails, and then the optional
            // holds a value, so *got is valid here.
            EXPECT_FALSE(got.has_value()) << c.typed << " -> " << *got;
        } else {
            ASSERT_TRUE(got.has_value()) << c.typed;
            EXPECT_EQ(*got, *c.expected) << c.typed;
        }
    }
}
