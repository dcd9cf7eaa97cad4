#pragma once

#include <QObject>
#include <qcoro/qcorotask.h>

#include <chrono>
#include <coroutine>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/locked.h"
#include "infra/avatar_store.h"
#include "infra/infra_files.h"
#include "kernel/wakeup.h"

namespace velok::host {
class AppHost;
}

namespace velok::infra {

// A long-lived task of the services that another task may stop (the notification listener).
class TaskHandle
{
public:
    virtual ~TaskHandle() = default;
    virtual bool finished() const = 0;
    // Stops the task at its next suspension point; safe from any thread, and more than once.
    virtual void abort() = 0;
};

// The services block the account code shares with the infrastructure services; each field
// behind its own lock, and no code holds two of them at once.
struct MireloState
{
    MireloState(PageStorage storage, AvatarStore avatars);

    core::Locked<PageStorage> page_storage;
    // The access token the session watcher saw last (empty at start).
    core::Locked<std::string> last_token;
    // The user id the notification listener runs for (empty at start).
    core::Locked<std::string> listener_user;
    // The running notification listener, or none. Taken before `listener_user` when both are.
    core::Locked<std::shared_ptr<TaskHandle>> listener_task;
    // The infrastructure's own picture of the signed-in user, as a data URL.
    core::Locked<std::optional<std::string>> infra_avatar;
    // (id, URL) of the last fetched notifications.
    core::Locked<std::vector<std::pair<std::string, std::string>>> notification_links;
    // Wakes the session task at once instead of at its next period.
    std::unique_ptr<kernel::Wakeup> channel_wakeup;
    // The unread count of the last fetch; none while signed out or before the first.
    core::Locked<std::optional<int64_t>> unread_count;
    // When the last fetch of the infrastructure's picture started.
    core::Locked<std::optional<std::chrono::steady_clock::time_point>> last_avatar_fetch;
    core::Locked<AvatarStore> avatar_store;
};

// Reads the page storage and the avatar index; never fails.
std::shared_ptr<MireloState> new_mirelo_state(
    const QString &storage_path, const QString &avatars_dir);

// The run's block, set by start-up (null in a program without it).
MireloState *mirelo_state(host::AppHost &app);

// The profile's picture: the active local one, else the infrastructure's, else none.
std::optional<std::string> profile_avatar(host::AppHost &app);

} // namespace velok::infra
