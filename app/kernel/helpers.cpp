/*
 * Converts labels, paths, cookies and percent-encoded names into plain values, and supplies a
 * constant language table. Parsers and probes that can meet unusable input return an empty
 * optional, which callers must test. No function keeps mutable state between calls. A
 * percent-encoded name has to be decoded before it is cut down to a file name, because "%2F"
 * counts as a separator only once it is "/".
 */
#include "kernel/helpers.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <array>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include "core/url.h"

namespace velok::kernel {

std::optional<uint32_t> parse_tab_label(const QString &label)
{
    if (!label.startsWith(QLatin1String("tab-")))
        return std::nullopt;
    QStringView digits = QStringView(label).mid(4);
    // One plus sign is accepted, so "tab-+7" and "tab-007" both give 7; a second sign fails the
    // digit test below.
    if (digits.startsWith(u'+'))
        digits = digits.mid(1);
    if (digits.isEmpty())
        return std::nullopt;
    uint64_t value = 0;
    for (QChar c : digits) {
        if (c < u'0' || c > u'9')
            return std::nullopt;
        value = value * 10 + uint64_t(c.unicode() - u'0');
        // Checked after every digit, so the value is at most UINT32_MAX before the next
        // multiplication and cannot overflow 64 bits, however long the label.
        if (value > UINT32_MAX)
            return std::nullopt;
    }
    return uint32_t(value);
}

QString strip_verbatim_prefix(const std::filesystem::path &path)
{
    const std::string &native = path.native();
    QString text = QString::fromUtf8(native.data(), qsizetype(native.size()));
    while (text.startsWith(QLatin1String("\\\\?\\")))
        text.remove(0, 4);
    return text;
}

std::optional<uint64_t> free_space_gb(const QString &folder)
{
    if (folder.isEmpty())
        return std::nullopt;
    // statvfs answers for the file system that holds the path itself, so no mount table (and
    // no comparison of mount point texts) is needed once an existing folder is found.
    QString current = QDir::cleanPath(QFileInfo(folder).absoluteFilePath());
    struct stat st
    {
    };
    // Climbs one parent at a time until something can be examined. The root is its own parent,
    // which ends the loop.
    while (::stat(QFile::encodeName(current).constData(), &st) != 0) {
        const QString parent = QFileInfo(current).path();
        if (parent == current)
            return std::nullopt;
        current = parent;
    }
    const QString canonical = QFileInfo(current).canonicalFilePath();
    if (!canonical.isEmpty())
        current = canonical;
    struct statvfs fs
    {
    };
    if (::statvfs(QFile::encodeName(current).constData(), &fs) != 0)
        return std::nullopt;
    // Counts the blocks open to unprivileged users; the division rounds down, so 1.9 GiB gives 1.
    return uint64_t(fs.f_bavail) * uint64_t(fs.f_frsize) / (uint64_t(1) << 30);
}

std::span<const Language> translation_languages()
{
    static constexpr std::array<Language, 15> languages { {
        { "ru", "Русский" },
        { "en", "Английский" },
        { "de", "Немецкий" },
        { "fr", "Французский" },
        { "es", "Испанский" },
        { "it", "Итальянский" },
        { "pt", "Португальский" },
        { "zh", "Китайский" },
        { "ja", "Японский" },
        { "ko", "Корейский" },
        { "ar", "Арабский" },
        { "tr", "Турецкий" },
        { "uk", "Украинский" },
        { "pl", "Польский" },
        { "kk", "Казахский" },
    } };
    return languages;
}

json language_list_json(std::span<const Language> languages)
{
    // Starts as an explicit array so that an empty span gives [] and not null.
    json list = json::array();
    for (const auto &language : languages)
        list.push_back({ { "code", language.code }, { "name", language.name } });
    return list;
}

QString cookie_name(const QNetworkCookie &cookie)
{
    QString domain = cookie.domain();
    if (domain.startsWith(u'.'))
        domain.remove(0, 1);
    if (cookie.domain().isEmpty())
        domain = QStringLiteral("?");
    return QString::fromUtf8(cookie.name()) + u'@' + domain + cookie.path();
}

QString percent_decode_text(const QByteArray &text)
{
    const std::string bytes = core::percent_decode(std::string_view(text.data(), text.size()));
    return QString::fromUtf8(bytes.data(), qsizetype(bytes.size()));
}

std::optional<QString> safe_file_name(const QString &name)
{
    // Both separators count on every platform. With neither present the result is -1, so the whole
    // name is kept.
    const qsizetype cut = std::max(name.lastIndexOf(u'/'), name.lastIndexOf(u'\\'));
    QString last = name.mid(cut + 1);
    // Runs before the dot tests, since removing a control character can turn a name into "..".
    last.removeIf([](QChar c) { return c.unicode() < 0x20 || c.unicode() == 0x7F; });
    if (last.isEmpty() || last == QLatin1String(".") || last == QLatin1String(".."))
        return std::nullopt;
    return last;
}

} // namespace velok::kernel
