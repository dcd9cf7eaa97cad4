/*
 * Watches the access token in the background and reports sign-in, token change and sign-out to the
 * installed hooks. A loop makes one pass, then waits for a wake-up or a timeout; sign-out runs the
 * same pass directly. The token and user seen last live in `MireloState`, and their locks are
 * released before anything is awaited.
 */
#include "infra/session_task.h"

#include <qcoro/qcorotimer.h>

#include "core/locked.h"
#include "host/app_host.h"
#include "infra/avatar_sync.h"
#include "infra/infra_request.h"
#include "infra/mirelo_state.h"
#include "infra/profile.h"

namespace velok::infra {

namespace {

using namespace std::chrono_literals;

core::Locked<SessionWatchHooks> &watch_hooks()
{
    static core::Locked<SessionWatchHooks> hooks;
    return hooks;
}

// The infrastructure's picture of the user, fetched by the account code unless the services
// put a fetch of their own.
void fetch_avatar_if_due(host::AppHost &app, const SessionWatchHooks &hooks)
{
    if (hooks.schedule_avatar_fetch)
        hooks.schedule_avatar_fetch(app);
    else
        schedule_avatar_fetch(app);
}

void forget_infra_avatar(MireloState &m)
{
    m.infra_avatar.set(std::nullopt);
    m.last_avatar_fetch.set(std::nullopt);
}

} // namespace

void set_session_watch_hooks(SessionWatchHooks hooks)
{
    watch_hooks().set(std::move(hooks));
}

SessionWatchHooks session_watch_hooks()
{
    return watch_hooks().get();
}

void wake_session_task(host::AppHost &app)
{
    if (MireloState *m = mirelo_state(app))
        m->channel_wakeup->notify();
}

QCoro::Task<void> refresh_notifications(host::AppHost &app)
{
    auto read = infra_session(app);
    const std::optional<InfraSession> session = co_await read;
    const std::string token = session ? session->access_token : std::string();
    MireloState *block = mirelo_state(app);
    if (!block)
        co_return;
    MireloState &m = *block;
    bool changed = false;
    {
        // Compared and replaced under one lock, so of two overlapping passes that read the same
        // new token only one acts on it.
        auto last = m.last_token.lock();
        changed = *last != token;
        *last = token;
    }
    // The pass works on its own copy, so hooks run without the lock and a replacement takes effect
    // from the next pass.
    const SessionWatchHooks hooks = watch_hooks().get();
    if (!changed) {
        if (!token.empty())
            fetch_avatar_if_due(app, hooks);
        co_return;
    }
    // Reported once: the empty token is already stored, so the next pass finds no change.
    if (token.empty()) {
        if (hooks.signed_out)
            hooks.signed_out(app);
        forget_infra_avatar(m);
        auto announced = emit_infra_profile(app);
        co_await announced;
        co_return;
    }
    const std::string user = profile_from_tokens(token, "").user_id;
    bool user_changed = false;
    {
        auto listener = m.listener_user.lock();
        user_changed = *listener != user;
    }
    if (hooks.token_changed) {
        auto told = hooks.token_changed(app, user, user_changed);
        co_await told;
    } else {
        // Without a hook the user is recorded here; otherwise every later token would look like a
        // change of user.
        m.listener_user.set(user);
    }
    // Dropped before the announcement, so the previous user's picture is no longer there to be
    // shown.
    if (user_changed)
        forget_infra_avatar(m);
    auto announced = emit_infra_profile(app);
    co_await announced;
    fetch_avatar_if_due(app, hooks);
}

QCoro::Task<void> run_notification_channel(host::AppHost &app)
{
    auto first = QCoro::sleepFor(2s);
    co_await first;
    for (;;) {
        auto pass = refresh_notifications(app);
        co_await pass;
        auto woken = mirelo_state(app)->channel_wakeup->wait(15s);
        co_await woken;
        // Wake-ups that arrive in a burst during this pause are answered by one further pass.
        auto settle = QCoro::sleepFor(300ms);
        co_await settle;
    }
}

} // namespace velok::infra
