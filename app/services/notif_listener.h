#pragma once

#include <QObject>
#include <qcoro/qcorotask.h>

#include <chrono>
#include <memory>
#include <string>

namespace velok::host {
class AppHost;
}

namespace velok::services {

// The listener's clock: the connection's time limit, the keep-alive period, the silence after
// which the server counts as gone, and the unit of the reconnection pauses (1, 2, 4 … units, at
// most 60). Tests shorten them.
struct ListenerTiming
{
    std::chrono::milliseconds connect { 20'000 };
    std::chrono::milliseconds ping { 30'000 };
    std::chrono::milliseconds silence { 90'000 };
    std::chrono::milliseconds pause_unit { 1'000 };
};
void set_listener_timing(ListenerTiming timing);
ListenerTiming listener_timing();

// Starts or keeps the listener for `user_id`: a new one when none runs, the last has ended, or
// it runs for another user. Stopping the old one, starting and storing the new one happen under
// the task's lock, so two passes at once never leave a listener nobody can stop.
void ensure_notification_listener(host::AppHost &app, const std::string &user_id);

// Aborts the running listener, if any, and forgets its user.
void stop_notification_listener(host::AppHost &app);

// Connections the listeners of this run have opened (for tests and diagnostics).
int listener_connections();

} // namespace velok::services
