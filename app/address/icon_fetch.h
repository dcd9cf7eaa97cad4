#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <qcoro/qcorotask.h>

#include <functional>
#include <optional>

class QUrl;

namespace velok::address {

class IconCache;

// One GET of an icon address: the body of a 2xx answer, or nothing (network failure, time-out,
// other status, or a body past the size bound, which ends the transfer early).
using IconGet = std::function<QCoro::Task<std::optional<QByteArray>>(QUrl url)>;

// The "Mirelo-Hash" value a request to an address carries, empty for none.
using InfraHash = std::function<QByteArray(const QUrl &url)>;

// The GET of icons: 10 s of silence or 15 s in all, Accept "image/*,*/*;q=0.8" and, when
// `infra_hash` gives one for the address, "Mirelo-Hash"; nothing else added. Every hop of a
// redirect gets the hash of its own address and no other.
IconGet icon_get(InfraHash infra_hash);

// The first candidate that gives an icon, as a data URL: an image data URL as it is, else a
// cached or freshly fetched http(s) address whose body is an image; failures move on silently.
QCoro::Task<std::optional<QString>> find_site_icon(
    QStringList candidates, IconGet get, IconCache &cache);

} // namespace velok::address
