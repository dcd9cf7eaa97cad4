#include "settings/settings_commands.h"

#include "settings/settings_apply.h"
#include "shell/command.h"

namespace velok::settings {

namespace {

QCoro::Task<shell::CommandResult> settings_update(shell::CommandContext ctx, json args)
{
    const json patch = args.is_object() && args.contains("patch") ? args["patch"] : json();
    co_return apply_settings_change(ctx.state, patch).view;
}

} // namespace

void register_settings_commands()
{
    shell::bind_task_command("settings_update", settings_update);
}

} // namespace velok::settings
