/*
 * Thin adapters between the account page's named commands and the functions that do the work. Each
 * handler takes the command context and a JSON argument object by value, reads its arguments
 * through kernel::arg, awaits one task and turns the outcome into a CommandResult: a failure keeps
 * its error text, a success becomes JSON, with null where there is nothing to report. The PGP
 * command differs, working directly on the page storage under its lock. Nothing here can be called
 * by name until register_account_commands has run.
 */
#include "infra/account_commands.h"

#include "host/app_host.h"
#include "host/runtime.h"
#include "infra/account_requests.h"
#include "infra/account_window.h"
#include "infra/avatar_sync.h"
#include "infra/key_sync.h"
#include "infra/mirelo_state.h"
#include "infra/pgp_keys.h"
#include "infra/platform_look.h"
#include "kernel/arg_reader.h"
#include "kernel/command.h"

namespace velok::infra {

namespace {

using kernel::CommandContext;
using kernel::CommandResult;
using Task = QCoro::Task<CommandResult>;

// Turns a core::Result into the kernel's CommandResult, so that both request proxies pass on their
// error text and their JSON unchanged.
CommandResult to_command(const core::Result<json> &r)
{
    if (!r)
        return core::fail(r.error());
    return *r;
}

Task cmd_account_open(CommandContext ctx, json args)
{
    const std::string section = kernel::arg::opt_text(args, "section").value_or("general");
    host::AppHost *a = &ctx.app;
    // Qt widgets belong to the GUI thread, so the window work goes through host::on_main. The
    // lambda owns a copy of the section and a plain pointer to the application.
    auto opened = host::on_main([a, section] { return open_account_window(*a, section); });
    const core::Result<void> r = co_await opened;
    if (!r)
        co_return core::fail(r.error());
    co_return json(nullptr);
}

Task cmd_account_ready(CommandContext ctx, json)
{
    host::AppHost *a = &ctx.app;
    // The label comes from the command context and not from the arguments, so a page brings up the
    // window it lives in. A label without a web view still answers null, because
    // show_account_window then just returns.
    const QString label = ctx.label;
    auto shown = host::on_main([a, label] { show_account_window(*a, label); });
    co_await shown;
    co_return json(nullptr);
}

Task cmd_account_context(CommandContext ctx, json)
{
    auto gathered = account_context(ctx.app);
    co_return co_await gathered;
}

Task cmd_account_api(CommandContext ctx, json args)
{
    auto sent = account_api(ctx.app, kernel::arg::text(args, "service"),
        kernel::arg::text(args, "method"), kernel::arg::text(args, "path"),
        kernel::arg::value(args, "body"));
    co_return to_command(co_await sent);
}

Task cmd_account_keycloak(CommandContext ctx, json args)
{
    auto sent = account_keycloak(ctx.app, kernel::arg::text(args, "method"),
        kernel::arg::text(args, "path"), kernel::arg::value(args, "body"));
    co_return to_command(co_await sent);
}

Task cmd_account_cookies(CommandContext ctx, json args)
{
    auto written = set_look_cookies(ctx.app, kernel::arg::value(args, "values"));
    const core::Result<void> r = co_await written;
    if (!r)
        co_return core::fail(r.error());
    co_return json(nullptr);
}

Task cmd_account_look(CommandContext ctx, json args)
{
    // A null look makes this a plain read. Otherwise the look is applied first and awaited, so the
    // stored look returned below is read after the change. The coroutine owns args, which keeps it
    // alive across the await.
    const json &look = kernel::arg::value(args, "look");
    if (!look.is_null()) {
        auto applied = apply_account_look(ctx.app, look);
        co_await applied;
    }
    co_return stored_platform_look(ctx.app);
}

Task cmd_account_app_look(CommandContext ctx, json args)
{
    auto applied = account_app_look(ctx.app, kernel::arg::value(args, "patch"));
    co_return co_await applied;
}

Task cmd_account_open_url(CommandContext ctx, json args)
{
    auto opened = account_open_url(ctx.app, kernel::arg::opt_text(args, "url"));
    const core::Result<void> r = co_await opened;
    if (!r)
        co_return core::fail(r.error());
    co_return json(nullptr);
}

Task cmd_account_avatar(CommandContext ctx, json args)
{
    // The picture is optional here: absent data reaches account_avatar as an empty optional, and
    // it is for that function to tell the two cases apart.
    auto changed = account_avatar(ctx.app, kernel::arg::opt_text(args, "data"));
    const core::Result<std::string> r = co_await changed;
    if (!r)
        co_return core::fail(r.error());
    co_return json(*r);
}

Task cmd_account_pgp(CommandContext ctx, json args)
{
    const std::string op = kernel::arg::text(args, "op");
    MireloState *m = mirelo_state(ctx.app);
    // The operation is checked before the storage, so a misspelt op is reported as such even when
    // there is no page storage.
    if (op != "get" && op != "set" && op != "clear")
        co_return core::fail("unknown op " + op);
    if (!m)
        co_return core::fail("no page storage");
    // The guard returned by lock() is a temporary that lives to the end of its full expression, so
    // the storage stays locked for the whole call and is free again afterwards. No co_await
    // happens while it is held.
    if (op == "get")
        co_return load_pgp_keys(*m->page_storage.lock());
    if (op == "clear") {
        if (!clear_pgp_keys(*m->page_storage.lock()))
            co_return core::fail(k_keys_not_removed);
        co_return json(true);
    }
    const auto pub = kernel::arg::opt_text(args, "publicKey");
    const auto priv = kernel::arg::opt_text(args, "privateKey");
    const auto pass = kernel::arg::opt_text(args, "passphrase");
    // Saving needs the public key, the private key and the passphrase together; if one is absent
    // nothing is written, so the stored set is never half replaced by this command.
    if (!pub || !priv || !pass)
        co_return core::fail("keys missing");
    if (!save_pgp_keys(*m->page_storage.lock(), *pub, *priv, *pass))
        co_return core::fail(k_keys_not_saved);
    co_return json(true);
}

Task cmd_mirelo_sync_keys(CommandContext ctx, json)
{
    auto synced = sync_messenger_keys(ctx.app);
    const core::Result<std::string> r = co_await synced;
    if (!r)
        co_return core::fail(r.error());
    co_return json(*r);
}

Task cmd_account_save_text(CommandContext ctx, json args)
{
    auto saved = account_save_text(ctx.app, ctx.label,
        QString::fromStdString(kernel::arg::text(args, "name")), kernel::arg::text(args, "text"));
    // An empty string is a success too: it means that the user chose no file. Otherwise the answer
    // is the path written.
    const core::Result<std::string> r = co_await saved;
    if (!r)
        co_return core::fail(r.error());
    co_return json(*r);
}

} // namespace

// The strings are the names by which pages invoke the commands, so renaming one here breaks its
// callers, while the handler names are free to change.
void register_account_commands()
{
    kernel::bind_task_command("account_open", cmd_account_open);
    kernel::bind_task_command("account_ready", cmd_account_ready);
    kernel::bind_task_command("account_context", cmd_account_context);
    kernel::bind_task_command("account_api", cmd_account_api);
    kernel::bind_task_command("account_keycloak", cmd_account_keycloak);
    kernel::bind_task_command("account_cookies", cmd_account_cookies);
    kernel::bind_task_command("account_look", cmd_account_look);
    kernel::bind_task_command("account_app_look", cmd_account_app_look);
    kernel::bind_task_command("account_open_url", cmd_account_open_url);
    kernel::bind_task_command("account_avatar", cmd_account_avatar);
    kernel::bind_task_command("account_pgp", cmd_account_pgp);
    kernel::bind_task_command("mirelo_sync_keys", cmd_mirelo_sync_keys);
    kernel::bind_task_command("account_save_text", cmd_account_save_text);
}

} // namespace velok::infra
