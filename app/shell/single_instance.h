#pragma once

#include <QObject>
#include <QString>

#include <functional>
#include <memory>

#include "core/result.h"

class QLocalServer;
class QLockFile;

namespace velok::shell {

// One normal process per data folder. The first process holds a lock file in the data folder
// and listens on a local socket named after it; a later normal launch of the same folder hands
// its request ("new-window") to that process and ends, so two processes never keep copies of
// the same stores or share one browser profile. Private windows never claim or consult it:
// they keep their history and chats in a private folder and browse off the record.
class SingleInstance : public QObject
{
    Q_OBJECT
public:
    enum class Outcome { Primary, HandedOver };

    // Claims the data folder, or hands the request to the process that holds it. A holder that
    // has stopped answering may be on its way out (as after an update, which starts the new
    // program just before the old one ends): the claim keeps trying the lock until `wait_ms`
    // have passed, then fails when the holder still lives and still does not answer.
    static core::Result<Outcome> claim(
        const QString &data_dir, std::unique_ptr<SingleInstance> &primary, int wait_ms = 15000);

    // The two halves of `claim`, for a caller that takes the lock away from the main thread:
    // the lock or the hand-over (any thread; no lock when handed over), then the listening (the
    // main thread).
    struct Lock
    {
        Outcome outcome = Outcome::HandedOver;
        std::shared_ptr<QLockFile> lock;
    };
    static core::Result<Lock> take_lock(const QString &data_dir, int wait_ms = 15000);
    static core::Result<std::unique_ptr<SingleInstance>> listen(
        const QString &data_dir, std::shared_ptr<QLockFile> lock);

    ~SingleInstance() override;

    // Called on the main thread for every request a later launch hands over.
    void on_request(std::function<void(const QString &request)> handler);

    static QString server_name(const QString &data_dir);

    // Stops answering later launches while still holding the folder: a process about to end
    // calls it before it starts its successor, which then waits for the lock instead of handing
    // its window to a process that is going away.
    void stop_listening();

private:
    SingleInstance() = default;

    std::shared_ptr<QLockFile> m_lock;
    QLocalServer *m_server = nullptr;
    std::function<void(const QString &)> m_handler;
};

} // namespace velok::shell
