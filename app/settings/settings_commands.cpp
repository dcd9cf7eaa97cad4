#include "settings/settings_commands.h"

#include "settings/settings_apply.h"
#include "settings/settings_patch.h"
#include "settings/settings_store.h"
#include "shell/app_state.h"
#include "shell/command.h"
#include "shell/snapshot.h"

namespace velok::settings {

namespace {

QCoro::Task<shell::CommandResult> settings_update(shell::CommandContext ctx, json args)
{
    const json patch = args.is_object() && args.contains("patch") ? args["patch"] : json();
    co_return apply_settings_change(ctx.state, patch).view;
}

QCoro::Task<json> settings_snapshot(shell::CommandContext &ctx)
{
    if (!ctx.state.settings)
        co_return json::object();
    json view = settings_view(ctx.state.settings->lock()->settings);
    co_return json { { "settings", std::move(view) } };
}

std::optional<std::string> record_program_version(
    shell::CommandContext &ctx, const std::string &version)
{
    if (!ctx.state.settings)
        return std::nullopt;
    auto store = ctx.state.settings->lock();
    auto previous = shell::record_version(store->settings.last_version, version);
    // A failed write is not reported: the notice then comes once more on the next start.
    if (previous)
        save_settings(*store);
    return previous;
}

} // namespace

void register_settings_commands()
{
    shell::bind_task_command("settings_update", settings_update);
    shell::add_snapshot_part(settings_snapshot);
    shell::set_version_recorder(record_program_version);
}

} // namespace velok::settings
