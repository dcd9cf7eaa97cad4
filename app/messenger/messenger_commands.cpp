#include "messenger/messenger_commands.h"

#include "kernel/app_state.h"
#include "kernel/arg_reader.h"
#include "kernel/command.h"
#include "messenger/client.h"

namespace velok::messenger {

QCoro::Task<std::optional<MessengerAccess>> messenger_access(kernel::CommandContext &ctx)
{
    // The sign-on session is not part of this program yet: no configuration can be loaded.
    (void)ctx;
    co_return std::nullopt;
}

void register_messenger_commands()
{
    kernel::bind_task_command("messenger_api",
        [](kernel::CommandContext ctx, json args) -> QCoro::Task<kernel::CommandResult> {
            std::optional<MessengerAccess> access = co_await messenger_access(ctx);
            std::string op = kernel::arg::text(args, "op");
            json request_args = args.contains("args") ? args["args"] : json(nullptr);
            co_return co_await run_messenger_request(
                std::move(access), std::move(op), std::move(request_args));
        });
}

} // namespace velok::messenger
