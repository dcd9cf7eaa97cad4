#pragma once

#include <QObject>
#include <qcoro/qcorotask.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>

namespace velok::tabs {

// Wakes a coroutine waiting on the runtime thread from any other thread. Pings after the
// waiter is gone are dropped.
class Wakeup : public QObject
{
    Q_OBJECT
public:
    struct Link
    {
        std::mutex mutex;
        Wakeup *target = nullptr;
        void ping();
    };

    Wakeup();
    ~Wakeup() override;

    std::shared_ptr<Link> link() const { return m_link; }
    // Resolves on the next ping, or with false when `timeout` (none: no limit) passes first.
    QCoro::Task<bool> wait(std::optional<std::chrono::milliseconds> timeout);

Q_SIGNALS:
    void pinged();

private:
    std::shared_ptr<Link> m_link;
};

} // namespace velok::tabs
