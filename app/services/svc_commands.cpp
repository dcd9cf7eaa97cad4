/*
 * Connects the three service commands to the coroutines that do their work. Each command builds a
 * session source from the app, reads its arguments from JSON and awaits one call, whose result
 * becomes the command's result. The sources are separate objects, but their refreshes all pass
 * through one gate.
 */
#include "services/svc_commands.h"

#include "agent/attachments.h"
#include "infra/http_client.h"
#include "infra/infra_request.h"
#include "kernel/arg_reader.h"
#include "kernel/command.h"
#include "services/service_request.h"
#include "services/storage_files.h"

namespace velok::services {

namespace {

using kernel::CommandContext;
using kernel::CommandResult;

// Being static is what makes the sharing work: with a gate for each source, two commands that met
// a 401 together would both spend the one-use refresh token.
RefreshGate &refresh_gate()
{
    static RefreshGate gate;
    return gate;
}

QCoro::Task<CommandResult> svc_api(CommandContext ctx, json args)
{
    // The callee takes the source by reference, so it is kept in this coroutine's frame until the
    // awaited call is done.
    const SessionSource source = program_session_source(ctx.app);
    auto call = service_api(source, kernel::arg::text(args, "service"),
        kernel::arg::text(args, "method"), kernel::arg::text(args, "path"),
        kernel::arg::value(args, "query"), kernel::arg::value(args, "body"));
    co_return co_await call;
}

QCoro::Task<CommandResult> svc_read_file(CommandContext ctx, json args)
{
    const SessionSource source = program_session_source(ctx.app);
    auto read
        = read_storage_file(source, kernel::arg::text(args, "id"), kernel::arg::text(args, "name"));
    co_return co_await read;
}

QCoro::Task<CommandResult> svc_upload(CommandContext ctx, json args)
{
    const SessionSource source = program_session_source(ctx.app);
    // The values are matched to the members by position. Four of the five have the same type, so a
    // swapped pair would compile and send the wrong field.
    UploadRequest request { kernel::arg::text(args, "partition"),
        kernel::arg::opt_text(args, "parent"), kernel::arg::opt_text(args, "attachment"),
        kernel::arg::opt_text(args, "name"), kernel::arg::opt_text(args, "text") };
    auto upload = upload_to_storage(
        source, std::move(request), [](std::string_view id) { return agent::find_attachment(id); });
    co_return co_await upload;
}

} // namespace

SessionSource program_session_source(host::AppHost &app)
{
    // The lambdas keep this bare pointer, so the app must outlive the source and the requests made
    // with it.
    host::AppHost *a = &app;
    SessionSource source;
    source.session = [a] { return infra::infra_session(*a); };
    source.refresh = [a](infra::InfraSession stale) {
        return refresh_gate().refresh(
            std::move(stale), [a] { return infra::infra_session(*a); },
            [a](infra::InfraSession s) { return infra::refresh_tokens(*a, std::move(s)); });
    };
    source.user_agent = infra::http_client(app).user_agent();
    return source;
}

void register_service_commands()
{
    kernel::bind_task_command("svc_api", svc_api);
    kernel::bind_task_command("svc_read_file", svc_read_file);
    kernel::bind_task_command("svc_upload", svc_upload);
}

} // namespace velok::services
