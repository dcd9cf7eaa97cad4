/*
 * Exposes the shared updater as two commands that interface code can call. Each one takes the
 * updater from the application state, awaits its task and turns a failure into a failed command
 * result; a check answers with the status object, an installation with JSON null.
 */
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
            // This copy of the pointer keeps the updater alive while the coroutine is suspended.
            std::shared_ptr<Updater> updater = ctx.state.updater;
            // GCC 12: the awaited task is made in its own statement.
            auto checking = updater->check_update();
            auto status = co_await std::move(checking);
            if (!status)
                co_return core::fail(status.error());
            co_return std::move(*status);
        });
    kernel::bind_task_command("update_install",
        [](kernel::CommandContext ctx, json) -> QCoro::Task<kernel::CommandResult> {
            std::shared_ptr<Updater> updater = ctx.state.updater;
            auto installing = updater->install_update();
            auto installed = co_await std::move(installing);
            if (!installed)
                co_return core::fail(installed.error());
            co_return json();
        });
}

} // namespace velok::shell
