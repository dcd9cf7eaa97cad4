#include "infra/mirelo_state.h"

#include <QTimer>

#include "host/app_host.h"
#include "host/runtime.h"
#include "kernel/app_state.h"

namespace velok::infra {

WakeSignal::WakeSignal()
{
    // Its signal is awaited on the runtime thread.
    if (QObject *runtime = host::Runtime::instance().context())
        moveToThread(runtime->thread());
}

// Every wake-up goes through the event loop. A signal awaited with a time limit would resume
// its waiter once per emission, and a second emission queued before the first was handled
// would resume a waiter that is gone.
struct WakeSignal::Suspend
{
    WakeSignal *signal;
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> h) noexcept { signal->m_waiting = h; }
    void await_resume() const noexcept { }
};

void WakeSignal::notify()
{
    {
        std::lock_guard g(m_mutex);
        m_permit = true;
    }
    QMetaObject::invokeMethod(
        this, [this] { resume_waiting(); }, Qt::QueuedConnection);
}

void WakeSignal::resume_waiting()
{
    if (auto h = std::exchange(m_waiting, {}))
        h.resume();
}

bool WakeSignal::take_permit()
{
    std::lock_guard g(m_mutex);
    return std::exchange(m_permit, false);
}

QCoro::Task<bool> WakeSignal::wait(std::chrono::milliseconds timeout)
{
    if (take_permit())
        co_return true;
    // A notify between the check and the suspension queues its call, which runs only after
    // this coroutine has suspended (both are on the runtime thread).
    QTimer timer;
    timer.setSingleShot(true);
    QObject::connect(
        &timer, &QTimer::timeout, this, [this] { resume_waiting(); }, Qt::QueuedConnection);
    timer.start(timeout);
    co_await Suspend { this };
    co_return take_permit();
}

MireloState::MireloState(PageStorage storage, AvatarStore avatars)
    : page_storage(std::move(storage))
    , channel_wakeup(std::make_unique<WakeSignal>())
    , avatar_store(std::move(avatars))
{ }

std::shared_ptr<MireloState> new_mirelo_state(
    const QString &storage_path, const QString &avatars_dir)
{
    return std::make_shared<MireloState>(
        load_page_storage(storage_path), read_avatar_index(avatars_dir));
}

MireloState *mirelo_state(host::AppHost &app)
{
    return app.state<kernel::AppState>().mirelo.get();
}

std::optional<std::string> profile_avatar(host::AppHost &app)
{
    MireloState *m = mirelo_state(app);
    if (!m)
        return std::nullopt;
    std::optional<std::string> local;
    {
        auto store = m->avatar_store.lock();
        local = active_avatar_data_url(*store);
    }
    if (local)
        return local;
    return m->infra_avatar.get();
}

} // namespace velok::infra
