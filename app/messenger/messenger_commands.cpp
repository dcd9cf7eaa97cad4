/*
 * Binds the `messenger_api` command, which gathers the access data of the current infrastructure
 * session, takes `op` and `args` from the command's arguments and passes all three to
 * run_messenger_request, whose result becomes the command's result.
 */
#include "messenger/messenger_commands.h"

#include "infra/infra_request.h"
#include "infra/session_rules.h"
#include "kernel/app_state.h"
#include "kernel/arg_reader.h"
#include "kernel/command.h"
#include "messenger/client.h"

namespace velok::messenger {

QCoro::Task<std::optional<MessengerAccess>> messenger_access(kernel::CommandContext &ctx)
{
    auto reading = infra::infra_session(ctx.app);
    const std::optional<infra::InfraSession> session = co_await std::move(reading);
    // Without a session there is nothing to fill in, so the caller gets an empty optional.
    if (!session)
        co_return std::nullopt;
    MessengerAccess access;
    access.host = session->host;
    access.hash = session->hash;
    access.access_token = session->access_token;
    access.user_agent = ctx.state.user_agent.get().toStdString();
    access.service_url = infra::service_url("openfire", session->host, "/ws");
    co_return access;
}

void register_messenger_commands()
{
    kernel::bind_task_command("messenger_api",
        [](kernel::CommandContext ctx, json args) -> QCoro::Task<kernel::CommandResult> {
            // The context is a by-value parameter kept in the coroutine's frame, so the reference
            // stays valid across the await.
            auto reading = messenger_access(ctx);
            std::optional<MessengerAccess> access = co_await std::move(reading);
            std::string op = kernel::arg::text(args, "op");
            json request_args = kernel::arg::value(args, "args");
            // A missing session is not refused here; the empty optional is passed on.
            auto running
                = run_messenger_request(std::move(access), std::move(op), std::move(request_args));
            co_return co_await std::move(running);
        });
}

} // namespace velok::messenger
