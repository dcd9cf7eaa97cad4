#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>
#include <QStringList>

#include <list>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "core/json.h"

namespace velok::address {

// The image type named by the body's first bytes; the server's Content-Type plays no part.
std::optional<QString> sniff_image_type(QByteArrayView bytes);

// Bodies outside 1..k_max_icon_body bytes are no icon. Far below what a page could send, since
// every tab's icon travels in each "tabs:update" and stays in the cache.
inline constexpr qsizetype k_max_icon_body = 100'000;

// "data:" + type + ";base64," + standard Base64 of the body, or nothing when the body is empty,
// too large or of no image type.
std::optional<QString> icon_data_url(QByteArrayView body);

// Only this exact, lower-case prefix marks a candidate that is already an icon.
bool is_image_data_url(const QString &candidate);

// The string items of the collector's "icons", in order, at most four.
QStringList icon_candidates(const json &collected);

// Candidate address → data URL, least recently used entries dropped past a size in characters.
class IconCache
{
public:
    explicit IconCache(qsizetype max_chars);

    std::optional<QString> find(const QString &address);
    // An entry larger than the whole bound is not kept.
    void insert(const QString &address, const QString &data_url);

    qsizetype chars() const;
    std::size_t size() const;

private:
    using Entry = std::pair<QString, QString>;
    mutable std::mutex m_mutex;
    qsizetype m_max_chars;
    qsizetype m_chars = 0;
    std::list<Entry> m_order; // most recently used first
    std::unordered_map<QString, std::list<Entry>::iterator> m_index;
};

// The process-wide cache of fetched icons (4 MiB of text).
IconCache &favicon_cache();

} // namespace velok::address
