/*
 * Connects the gateway client to the running program: two commands build a fresh McpEnv for each
 * run and hand it to the process-wide client, whose lock keeps them apart. Several of the
 * environment's functions reach the program through plain pointers, so it must not outlive the
 * application. Registration also gives sign-out the function that clears the client.
 */
#include "infra/mcp_commands.h"

#include "context/builtin_config.h"
#include "core/text.h"
#include "host/app_host.h"
#include "infra/infra_request.h"
#include "infra/infra_setup.h"
#include "infra/mcp_client.h"
#include "infra/sign_out.h"
#include "kernel/app_state.h"
#include "kernel/arg_reader.h"
#include "kernel/command.h"
#include "settings/settings_apply.h"
#include "settings/settings_store.h"

namespace velok::infra {

namespace {

using kernel::CommandContext;
using kernel::CommandResult;
using Task = QCoro::Task<CommandResult>;

Task infra_mcp_tools(CommandContext ctx, json args)
{
    // Held in this coroutine's frame because the listing takes it by reference and uses it until
    // the awaited task ends.
    const McpEnv env = program_mcp_env(ctx.app);
    auto listing = mcp_list_tools(env, mcp_client(), kernel::arg::flag(args, "force", false));
    json result = co_await std::move(listing);
    co_return result;
}

Task infra_mcp_call(CommandContext ctx, json args)
{
    const McpEnv env = program_mcp_env(ctx.app);
    auto calling = mcp_call_tool(
        env, mcp_client(), kernel::arg::text(args, "name"), kernel::arg::value(args, "args"));
    json result = co_await std::move(calling);
    co_return result;
}

} // namespace

McpEnv program_mcp_env(host::AppHost &app)
{
    host::AppHost *a = &app;
    kernel::AppState *state = &app.state<kernel::AppState>();
    McpEnv env;
    env.session = [a] { return infra_session(*a); };
    env.refresh = [a](InfraSession s) { return refresh_tokens(*a, std::move(s)); };
    env.mcp_url_setting = [state]() -> std::string {
        // With no settings the result is empty, and mcp_gateway_urls falls back to the labelled
        // hosts.
        if (!state->settings)
            return {};
        // A copy of its own; the trimmed view on the next line points into it.
        const std::string url = state->settings->lock()->settings.infra_mcp_url;
        return std::string(core::trim_white_space(url));
    };
    env.localize = [state](std::string_view source) {
        return settings::localize(
            *state, QString::fromUtf8(source.data(), qsizetype(source.size())))
            .toStdString();
    };
    env.log = [](const std::string &line) { append_mcp_log(infra_logs_dir(), line); };
    env.client = [a] { return http_client(*a); };
    // Holds its own copy of localize, since env is a local of this function and a reference to it
    // would dangle after the return.
    env.refuse_address = [localize = env.localize](const std::string &address,
                             const InfraSession &session) -> std::optional<std::string> {
        auto problem = mcp_address_problem(address, session.host, selftest_base());
        if (!problem)
            return std::nullopt;
        return localize(*problem);
    };
    env.version = context::app_version();
    return env;
}

void register_mcp_commands()
{
    kernel::bind_task_command("infra_mcp_tools", infra_mcp_tools);
    kernel::bind_task_command("infra_mcp_call", infra_mcp_call);
    set_gateway_reset([] { return mcp_reset(mcp_client()); });
}

} // namespace velok::infra
