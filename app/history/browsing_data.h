#pragma once

#include <QFuture>

#include "core/result.h"

class QWebEngineProfile;

namespace velok::history {

// Deletes the profile's cookies and HTTP cache. The future finishes once the cookie store has
// carried the deletion out (or with a failure when it does not answer). Main thread only.
QFuture<core::Result<void>> clear_site_data(QWebEngineProfile *profile);

} // namespace velok::history
