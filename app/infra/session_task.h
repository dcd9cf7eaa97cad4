#pragma once

#include <qcoro/qcorotask.h>

#include <functional>
#include <string>

namespace velok::host {
class AppHost;
}

namespace velok::infra {

// What the infrastructure services add to the session watcher: their notification listener and
// count. Any member may be empty.
struct SessionWatchHooks
{
    // The session ended (the access token is gone): stop listening, announce no count.
    std::function<void(host::AppHost &app)> signed_out;
    // A new access token for `user_id` (`user_changed` when another user than before): start or
    // keep the listener and fetch the notifications.
    std::function<QCoro::Task<void>(host::AppHost &app, std::string user_id, bool user_changed)>
        token_changed;
    // Fetches the infrastructure's picture of the user when none is cached.
    std::function<void(host::AppHost &app)> schedule_avatar_fetch;
};
// Installed whole; a subsystem that adds its members reads the others first.
void set_session_watch_hooks(SessionWatchHooks hooks);
SessionWatchHooks session_watch_hooks();

// One pass of the session watcher: compares the access token with the one seen last and, when
// it changed, tells the services and announces the profile again.
QCoro::Task<void> refresh_notifications(host::AppHost &app);

// The long-lived session task: a pass 2 s after start, then after every wake-up or 15 s, each
// followed by 300 ms. Never ends.
QCoro::Task<void> run_notification_channel(host::AppHost &app);

// Wakes the session task once (kept for its next wait when it is busy). Any thread.
void wake_session_task(host::AppHost &app);

} // namespace velok::infra
