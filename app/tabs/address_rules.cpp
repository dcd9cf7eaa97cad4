/*
 * Decides whether typed address-bar text is a URL or a search. address_candidate tests in order:
 * an explicit scheme, a few fixed prefixes, localhost or a numeric host (http), then domain-like
 * text (https). The first match wins, and no match means a search.
 */
#include "tabs/address_rules.h"

#include <QList>
#include <QStringView>

#include "tabs/unicode_text.h"

namespace velok::tabs {

namespace {

bool is_scheme_char(QChar c)
{
    const char16_t u = c.unicode();
    return (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || u == '+'
        || u == '.' || u == '-';
}

bool is_digits_and_dots(QStringView s)
{
    if (s.isEmpty())
        return false;
    for (QChar c : s)
        if (!(c.isDigit() && c.unicode() < 128) && c != u'.')
            return false;
    return true;
}

} // namespace

bool looks_like_domain(const QString &text)
{
    // "example.com:8080/a" is cut to "example.com", whose last label "com" passes; "v1.2" fails on
    // "2".
    QStringView host(text);
    if (const qsizetype slash = host.indexOf(u'/'); slash >= 0)
        host = host.left(slash);
    if (const qsizetype colon = host.indexOf(u':'); colon >= 0)
        host = host.left(colon);
    const qsizetype dot = host.lastIndexOf(u'.');
    if (dot <= 0)
        return false;
    // Counted in code points, so a letter stored as a surrogate pair is one character, not two.
    const QList<uint> label = host.mid(dot + 1).toUcs4();
    if (label.size() < 2)
        return false;
    for (uint c : label)
        if (!is_alphabetic(char32_t(c)))
            return false;
    return true;
}

std::optional<QString> address_candidate(const QString &t)
{
    // A scheme of its own: "svn+ssh://host" stays as typed.
    if (const qsizetype sep = t.indexOf(QStringLiteral("://")); sep > 0) {
        bool scheme = true;
        for (qsizetype i = 0; i < sep && scheme; ++i)
            scheme = is_scheme_char(t[i]);
        if (scheme)
            return t;
    }
    // Case-sensitive on purpose: "About:blank" is searched for.
    if (t.startsWith(QStringLiteral("about:")) || t.startsWith(QStringLiteral("data:"))
        || t.startsWith(QStringLiteral("file:")))
        return t;
    qsizetype host_end = t.size();
    for (qsizetype i = 0; i < t.size(); ++i) {
        if (t[i] == u':' || t[i] == u'/') {
            host_end = i;
            break;
        }
    }
    const QStringView host = QStringView(t).left(host_end);
    if (host == u"localhost" || is_digits_and_dots(host))
        return QStringLiteral("http://") + t;
    if (!has_white_space(t) && looks_like_domain(t))
        return QStringLiteral("https://") + t;
    return std::nullopt;
}

} // namespace velok::tabs
