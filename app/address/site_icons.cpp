/*
 * Recognises images by their bytes, turns them into data URLs and keeps the results in a bounded
 * cache. The cache pairs a list in order of use with an index of iterators into that list, so a
 * lookup finds its entry and moves it to the front without a search. One mutex guards the list,
 * the index and the running character count, which must change together.
 */
#include "address/site_icons.h"

namespace velok::address {

namespace {

bool starts_with(QByteArrayView bytes, QByteArrayView prefix)
{
    return bytes.size() >= prefix.size() && bytes.first(prefix.size()) == prefix;
}

// Counts QString characters, not bytes. Adding and removing must both use this measure, or m_chars
// drifts away from what the list holds.
qsizetype entry_chars(const QString &address, const QString &data_url)
{
    return address.size() + data_url.size();
}

} // namespace

std::optional<QString> sniff_image_type(QByteArrayView b)
{
    const qsizetype n = b.size();
    if (n >= 4) {
        if (starts_with(b, "\x89PNG"))
            return QStringLiteral("image/png");
        if (starts_with(b, "\xFF\xD8"))
            return QStringLiteral("image/jpeg");
        if (starts_with(b, "GIF8"))
            return QStringLiteral("image/gif");
        // "RIFF" fills bytes 0 to 3 and "WEBP" bytes 8 to 11; the length test comes first because
        // sliced(8, 4) needs at least 12 bytes.
        if (n >= 13 && starts_with(b, "RIFF") && b.sliced(8, 4) == QByteArrayView("WEBP"))
            return QStringLiteral("image/webp");
        // The length is given because a view made from the bare literal ends at its first zero
        // byte; that prefix would be empty and match every body.
        if (starts_with(b, QByteArrayView("\0\0\1\0", 4)))
            return QStringLiteral("image/x-icon");
        if (starts_with(b, "BM"))
            return QStringLiteral("image/bmp");
    } else if (n >= 2) {
        if (starts_with(b, "\xFF\xD8"))
            return QStringLiteral("image/jpeg");
        if (starts_with(b, "BM"))
            return QStringLiteral("image/bmp");
    }
    // SVG is text without a fixed first byte, so "<svg" is searched for in the first 512 bytes; a
    // longer prolog before it hides the image.
    const QString head = QString::fromUtf8(b.first(std::min<qsizetype>(n, 512))).toLower();
    if (head.contains(QStringLiteral("<svg")))
        return QStringLiteral("image/svg+xml");
    return std::nullopt;
}

std::optional<QString> icon_data_url(QByteArrayView body)
{
    if (body.isEmpty() || body.size() > k_max_icon_body)
        return std::nullopt;
    const auto type = sniff_image_type(body);
    if (!type)
        return std::nullopt;
    return QStringLiteral("data:") + *type + QStringLiteral(";base64,")
        + QString::fromLatin1(body.toByteArray().toBase64());
}

bool is_image_data_url(const QString &candidate)
{
    return candidate.startsWith(QStringLiteral("data:image/"), Qt::CaseSensitive);
}

QStringList icon_candidates(const json &collected)
{
    QStringList out;
    if (!collected.is_object())
        return out;
    const auto icons = collected.find("icons");
    if (icons == collected.end() || !icons->is_array())
        return out;
    for (const json &item : *icons) {
        // Counts the strings kept, so items of other types do not use up one of the four places.
        if (out.size() == 4)
            break;
        if (item.is_string())
            out.append(QString::fromStdString(item.get<std::string>()));
    }
    return out;
}

IconCache::IconCache(qsizetype max_chars)
    : m_max_chars(max_chars)
{ }

std::optional<QString> IconCache::find(const QString &address)
{
    std::lock_guard g(m_mutex);
    const auto it = m_index.find(address);
    if (it == m_index.end())
        return std::nullopt;
    // splice relinks the node without copying it, so the iterator stored in the index stays valid.
    m_order.splice(m_order.begin(), m_order, it->second);
    return it->second->second;
}

void IconCache::insert(const QString &address, const QString &data_url)
{
    const qsizetype cost = entry_chars(address, data_url);
    std::lock_guard g(m_mutex);
    // The old entry goes before the size check, so a replacement too large to keep leaves the
    // address uncached instead of bound to its old icon.
    if (const auto it = m_index.find(address); it != m_index.end()) {
        m_chars -= entry_chars(it->second->first, it->second->second);
        m_order.erase(it->second);
        m_index.erase(it);
    }
    if (cost > m_max_chars)
        return;
    // With a bound of 100, 90 held and a cost of 30, entries leave from the back until at most 70
    // are held.
    while (m_chars + cost > m_max_chars && !m_order.empty()) {
        const Entry &last = m_order.back();
        m_chars -= entry_chars(last.first, last.second);
        // `last` refers into the list node, so the index entry must be erased before pop_back
        // destroys the key.
        m_index.erase(last.first);
        m_order.pop_back();
    }
    m_order.emplace_front(address, data_url);
    m_index.emplace(address, m_order.begin());
    m_chars += cost;
}

qsizetype IconCache::chars() const
{
    std::lock_guard g(m_mutex);
    return m_chars;
}

std::size_t IconCache::size() const
{
    std::lock_guard g(m_mutex);
    return m_order.size();
}

IconCache &favicon_cache()
{
    // A body of 100,000 bytes becomes 133,336 Base64 characters, so about 31 icons of the largest
    // size fit.
    static IconCache cache(4 * 1024 * 1024);
    return cache;
}

} // namespace velok::address
