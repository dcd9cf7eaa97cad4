#include "infra/mirelo_state.h"

#include <qcoro/qcorosignal.h>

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

void WakeSignal::notify()
{
    {
        std::lock_guard g(m_mutex);
        m_permit = true;
    }
    QMetaObject::invokeMethod(this, &WakeSignal::woken, Qt::QueuedConnection);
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
    // A notify between the check and the wait queues its signal, which arrives after the wait
    // has begun.
    auto woken = qCoro(this, &WakeSignal::woken, timeout);
    const bool got = (co_await woken).has_value();
    co_return take_permit() || got;
}

MireloState::MireloState(PageStorage storage, AvatarStore avatars)
    : page_storage(std::move(storage))
    , wakeup(std::make_unique<WakeSignal>())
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
