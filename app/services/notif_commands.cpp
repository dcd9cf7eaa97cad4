/*
 * Connects notifications to the rest of the application: commands, a snapshot entry and session
 * hooks, all installed by one registration call. The command handlers delegate the work and turn
 * its outcome into a command result. The hooks drive the live side: a changed token ensures a
 * listener and refreshes the count, and signing out undoes both.
 */
#include "services/notif_commands.h"

#include "host/app_host.h"
#include "host/runtime.h"
#include "infra/mirelo_state.h"
#include "infra/session_task.h"
#include "kernel/arg_reader.h"
#include "kernel/command.h"
#include "kernel/snapshot.h"
#include "services/notif_list.h"
#include "services/notif_listener.h"

namespace velok::services {

namespace {

using kernel::CommandContext;
using kernel::CommandResult;
using Task = QCoro::Task<CommandResult>;

Task mirelo_notifications(CommandContext ctx, json)
{
    auto listed = list_notifications(ctx.app);
    co_return co_await listed;
}

Task mirelo_notification_open(CommandContext ctx, json args)
{
    // An absent index counts as 0, the first listed entry.
    auto opened = open_notification(ctx.app, kernel::arg::opt_u64(args, "index").value_or(0));
    const core::Result<void> r = co_await opened;
    if (!r)
        co_return core::fail(r.error());
    co_return json(nullptr);
}

QCoro::Task<json> notifications_snapshot(CommandContext &ctx)
{
    infra::MireloState *m = infra::mirelo_state(ctx.app);
    // Reads the stored count without a request; null means that none is known.
    const std::optional<std::int64_t> count = m ? m->unread_count.get() : std::nullopt;
    co_return json { { "notifications", count ? json(*count) : json(nullptr) } };
}

QCoro::Task<void> token_changed(host::AppHost &app, std::string user_id, bool)
{
    // Comes before the awaited fetch, so a slow or failed fetch does not hold the listener back.
    ensure_notification_listener(app, user_id);
    auto fetched = fetch_notifications(app);
    (void)co_await fetched;
}

void signed_out(host::AppHost &app)
{
    stop_notification_listener(app);
    emit_unread_count(app, std::nullopt);
}

} // namespace

void register_notif_commands()
{
    kernel::bind_task_command("mirelo_notifications", mirelo_notifications);
    kernel::bind_task_command("mirelo_notification_open", mirelo_notification_open);
    kernel::add_snapshot_part(notifications_snapshot);
    // The current hooks are read, two are replaced and the set is written back, which keeps the
    // others.
    infra::SessionWatchHooks hooks = infra::session_watch_hooks();
    hooks.token_changed = token_changed;
    hooks.signed_out = signed_out;
    infra::set_session_watch_hooks(std::move(hooks));
}

void open_notification_in_background(host::AppHost &app, unsigned long long index)
{
    host::AppHost *a = &app;
    host::Runtime::instance().spawn([a, index]() -> QCoro::Task<void> {
        auto opened = open_notification(*a, index);
        (void)co_await opened;
    });
}

} // namespace velok::services
