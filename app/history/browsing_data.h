#pragma once

#include <QFuture>
#include <QStringList>
#include <QUrl>

#include <vector>

#include "core/result.h"

class QWebEngineProfile;

namespace velok::history {

// The web origins that may hold site data in the profile: those of `seen` (pages the user
// visited or has open) and those the engine's own stores on disk name.
QStringList site_data_origins(QWebEngineProfile *profile, const std::vector<QUrl> &seen);

// Deletes the profile's cookies and HTTP cache, then the storage of each of `origins` (local
// storage, IndexedDB, cache storage, service workers, file systems), which the engine itself
// deletes. The future finishes once all of it is done, or with a failure when the cookie store
// or the engine does not answer or refuses an origin. Main thread only.
QFuture<core::Result<void>> clear_site_data(QWebEngineProfile *profile, QStringList origins);

} // namespace velok::history
