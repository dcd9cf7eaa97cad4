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
using IconGet = std::function<QCoro::Task<std::optional<QByteArray>>(QUrl url, QByteArray hash)>;

// The GET of icons: 10 s of silence or 15 s in all, Accept "image/*,*/*;q=0.8", "Mirelo-Hash"
// when `hash` is not empty, nothing else added.
IconGet icon_get();

// The "Mirelo-Hash" value for a host, empty when the host is no infrastructure host.
using InfraHash = std::function<QByteArray(const QString &host)>;

// The first candidate that gives an icon, as a data URL: an image data URL as it is, else a
// cached or freshly fetched http(s) address whose body is an image; failures move on silently.
QCoro::Task<std::optional<QString>> find_site_icon(
    QStringList candidates, IconGet get, InfraHash infra_hash, IconCache &cache);

} // namespace velok::address
