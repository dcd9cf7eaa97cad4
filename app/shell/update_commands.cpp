#include "shell/update_commands.h"

#include "host/app_host.h"
#include "kernel/app_state.h"
#include "kernel/command.h"
#include "shell/updater.h"

namespace velok::shell {

void register_update_commands()
{
    kernel::bind_task_command(
        "update_check", [](kernel::CommandContext ctx, json) -> QCoro::Task<kernel::CommandResult> {
            std::shared_ptr<Updater> updater = ctx.state.updater;
            auto status = co_await updater->check_update();
            if (!status)
                co_return core::fail(status.error());
            co_return std::move(*status);
        });
    kernel::bind_task_command("update_install",
        [](kernel::CommandContext ctx, json) -> QCoro::Task<kernel::CommandResult> {
            std::shared_ptr<Updater> updater = ctx.state.updater;
            auto installed = co_await updater->install_update();
            if (!installed)
                co_return core::fail(installed.error());
            co_return json();
        });
}

} // namespace velok::shell
