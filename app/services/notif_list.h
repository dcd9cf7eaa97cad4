#pragma once

#include <qcoro/qcorotask.h>

#include <cstdint>
#include <optional>

#include "core/json.h"
#include "core/result.h"

namespace velok::host {
class AppHost;
}

namespace velok::services {

inline constexpr char k_notification_not_found[] = "Уведомление не найдено";

// Fetches the user's new notifications (the reply as it came); stores and announces the unread
// count on the way. Signed out, the count becomes none and is announced as null.
QCoro::Task<core::Result<json>> fetch_notifications(host::AppHost &app);

// Stores the count and sends "mirelo:count" to the UI with the stored value (null for none).
void emit_unread_count(host::AppHost &app, std::optional<std::int64_t> count);

// The command's work: fetches, keeps the links of the listed items, answers {count, items}.
QCoro::Task<core::Result<json>> list_notifications(host::AppHost &app);

// Marks the listed entry `index` read, shows its link in a tab and fetches again.
QCoro::Task<core::Result<void>> open_notification(host::AppHost &app, std::uint64_t index);

} // namespace velok::services
