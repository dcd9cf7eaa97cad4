#pragma once

namespace velok::host {
class AppHost;
}

namespace velok::services {

// Binds the notification commands, adds the snapshot's `notifications` and installs the
// session watcher's hooks (listener, count).
void register_notif_commands();

// The background form of opening an entry, for the "notif:" action ids; its outcome is dropped.
void open_notification_in_background(host::AppHost &app, unsigned long long index);

} // namespace velok::services
