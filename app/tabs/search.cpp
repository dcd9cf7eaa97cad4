/*
 * Builds addresses from text by two independent routes. `search_url` puts a form-encoded query
 * into an engine's template, while `resolve_shortcut` matches a leading "@word" against a table
 * and passes the remaining text on as the `q` parameter. Both encode with `form_urlencode`, whose
 * output is pure ASCII, so reading it back as Latin-1 loses nothing.
 */
#include "tabs/search.h"

#include <array>

#include "tabs/unicode_text.h"

namespace velok::tabs {

namespace {

// The first row also serves every unknown id, so reordering the rows changes that fallback.
constexpr std::array<SearchEngine, 5> k_engines { {
    { "findara", "Findara", "https://findara.app/?value=%s" },
    { "duckduckgo", "DuckDuckGo", "https://html.duckduckgo.com/html/?q=%s" },
    { "google", "Google", "https://www.google.com/search?q=%s" },
    { "bing", "Bing", "https://www.bing.com/search?q=%s" },
    { "yandex", "Яндекс", "https://yandex.ru/search/?text=%s" },
} };

QString text_of(std::string_view s)
{
    return QString::fromUtf8(s.data(), qsizetype(s.size()));
}

struct Shortcut
{
    const char16_t *word;
    const char *page;
};

// Words stand here in lower case: the typed word is lowered before an exact comparison, so a
// capital letter here would never match.
constexpr std::array<Shortcut, 7> k_shortcuts { {
    { u"ai", k_chat_page },
    { u"llm", k_chat_page },
    { u"ии", k_chat_page },
    { u"translate", k_translate_page },
    { u"translator", k_translate_page },
    { u"перевод", k_translate_page },
    { u"переводчик", k_translate_page },
} };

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

QByteArray form_urlencode(const QString &text)
{
    static constexpr char hex[] = "0123456789ABCDEF";
    const QByteArray bytes = text.toUtf8();
    QByteArray out;
    out.reserve(bytes.size() * 3);
    for (char ch : bytes) {
        // Plain `char` may be signed; without the cast a byte above 0x7F could give a negative
        // index into `hex`. "й a" is the bytes D0 B9 20 61 and becomes "%D0%B9+a".
        const auto b = static_cast<unsigned char>(ch);
        const bool keep = (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9')
            || b == '*' || b == '-' || b == '.' || b == '_';
        if (keep) {
            out += char(b);
        } else if (b == ' ') {
            out += '+';
        } else {
            out += '%';
            out += hex[b >> 4];
            out += hex[b & 0xF];
        }
    }
    return out;
}

QString search_url(std::string_view engine_id, const QString &query)
{
    QString url = text_of(search_engine_row(engine_id).url_template);
    // The encoded query holds no "%s" of its own ("%" is always followed by hex digits), so a
    // single pass replaces exactly the template's markers.
    url.replace(QStringLiteral("%s"), QString::fromLatin1(form_urlencode(query)));
    return url;
}

std::optional<QString> resolve_shortcut(const QString &text)
{
    const QString trimmed = trim_white_space(text);
    if (!trimmed.startsWith(u'@'))
        return std::nullopt;
    // For "@AI  hello world" `end` stops at 3, giving the word "ai" and the rest "hello world",
    // appended as "/?q=hello+world". A lone "@" leaves an empty word, which matches no row.
    qsizetype end = 1;
    while (end < trimmed.size() && !is_white_space(trimmed[end].unicode()))
        ++end;
    const QString word = trimmed.mid(1, end - 1).toLower();
    const QString rest = trim_white_space(trimmed.mid(end));
    for (const Shortcut &s : k_shortcuts) {
        if (word != QStringView(s.word))
            continue;
        QString address = QString::fromLatin1(s.page);
        if (!rest.isEmpty())
            address += QStringLiteral("/?q=") + QString::fromLatin1(form_urlencode(rest));
        return address;
    }
    return std::nullopt;
}

} // namespace velok::tabs
