#pragma once

#include <qcoro/qcorotask.h>

#include <string>

#include "core/result.h"

namespace velok::host {
class AppHost;
}

namespace velok::infra {

// Fetches the user's key pair from the storage service and stores it in the page storage; the
// success text, or the failure the user sees.
QCoro::Task<core::Result<std::string>> sync_messenger_keys(host::AppHost &app);

} // namespace velok::infra
