/*
 * Builds the shared block from the files on disk, finds it again through the application state,
 * and picks the profile's picture from it.
 */
#include "infra/mirelo_state.h"

#include <QThread>

#include "host/app_host.h"
#include "host/runtime.h"
#include "kernel/app_state.h"

namespace velok::infra {

namespace {

QThread *runtime_thread()
{
    // Without a runtime context the wakeup is constructed with a null thread.
    QObject *runtime = host::Runtime::instance().context();
    return runtime ? runtime->thread() : nullptr;
}

} // namespace

MireloState::MireloState(PageStorage storage, AvatarStore avatars)
    : page_storage(std::move(storage))
    // Awaited by the session task on the runtime thread.
    , channel_wakeup(std::make_unique<kernel::Wakeup>(runtime_thread()))
    , avatar_store(std::move(avatars))
{ }

std::shared_ptr<MireloState> new_mirelo_state(
    const QString &storage_path, const QString &avatars_dir)
{
    return std::make_shared<MireloState>(
        load_page_storage(storage_path), load_avatar_index(avatars_dir));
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
    // The inner scope releases the avatar store's lock before `infra_avatar` is locked, so the two
    // are never held together here.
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
