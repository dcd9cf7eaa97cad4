/*
 * Connects the web views' saved-login commands to the password store. A login passes through them
 * in order: password_offer records what a page reported, password_submitted announces it to the
 * window's UI, password_pending lets the UI read it again, and password_decide saves or drops it.
 * The remaining commands fill, list, reveal and delete saved logins. Where an origin or a tab
 * matters, it comes from the calling view's context and not from the arguments. Without a store
 * the commands give empty or null answers instead of errors.
 */
#include "settings/password_commands.h"

#include "kernel/app_state.h"
#include "kernel/arg_reader.h"
#include "kernel/command.h"
#include "kernel/events.h"
#include "kernel/helpers.h"
#include "settings/log.h"
#include "settings/password_store.h"
#include "settings/settings_store.h"

namespace velok::settings {

namespace {

using kernel::CommandContext;
using kernel::CommandResult;
using Task = QCoro::Task<CommandResult>;
namespace arg = kernel::arg;

PasswordStore *store_of(kernel::AppState &state)
{
    return state.passwords.get();
}

Task password_query(CommandContext ctx, json)
{
    PasswordStore *store = store_of(ctx.state);
    // The arguments are ignored here: the view's own label and address choose the origin, so a
    // page cannot name another site's logins. A view that is not a tab gets an empty array.
    const auto origin = page_origin(ctx.label, ctx.url);
    json out = json::array();
    if (store && origin)
        for (const Login &l : logins_for_origin(*store, *origin))
            out.push_back({ { "username", l.username }, { "password", l.password } });
    co_return out;
}

Task password_offer(CommandContext ctx, json args)
{
    if (PasswordStore *store = store_of(ctx.state)) {
        OfferRequest r;
        r.private_window = kernel::is_private();
        r.origin = page_origin(ctx.label, ctx.url);
        r.tab = kernel::parse_tab_label(ctx.label);
        r.username = arg::text(args, "username");
        r.password = arg::text(args, "password");
        // The callback holds its own shared pointer and takes the settings lock only when
        // record_offer calls it, at a point where neither store lock is held. With no settings
        // present, saving counts as switched on.
        auto settings = ctx.state.settings;
        r.saving_enabled
            = [settings] { return !settings || settings->lock()->settings.save_passwords; };
        // A login the store keeps already, a site on the never list, a private window or
        // saving switched off: nothing is offered.
        if (!record_offer(*store, r))
            qCInfo(lcSettings).noquote() << "no offer to save the login for"
                                         << QString::fromStdString(r.origin.value_or(""));
    }
    co_return json(nullptr);
}

Task password_submitted(CommandContext ctx, json)
{
    PasswordStore *store = store_of(ctx.state);
    if (auto tab = kernel::parse_tab_label(ctx.label); tab && store)
        if (auto payload = announce_password_offer(*store, *tab))
            // The UI of the tab's own window offers to save it.
            kernel::emit_to_window_ui(ctx.window, "password:offer", *payload);
    co_return json(nullptr);
}

Task password_pending(CommandContext ctx, json)
{
    PasswordStore *store = store_of(ctx.state);
    co_return store ? pending_offer(*store) : json(nullptr);
}

Task password_decide(CommandContext ctx, json args)
{
    PasswordStore *store = store_of(ctx.state);
    if (!store)
        co_return json("");
    // The user name is optional: when the UI sends none, decide_offer uses the one the page
    // reported.
    auto r = decide_offer(*store, arg::text(args, "action"), arg::opt_text(args, "username"));
    if (!r)
        co_return core::fail(r.error());
    co_return json(*r);
}

Task password_list(CommandContext ctx, json)
{
    PasswordStore *store = store_of(ctx.state);
    co_return store ? password_list_json(*store)
                    : json { { "entries", json::array() }, { "never", json::array() } };
}

Task password_reveal(CommandContext ctx, json args)
{
    PasswordStore *store = store_of(ctx.state);
    const auto id = arg::opt_u64(args, "id");
    std::optional<std::string> password;
    // An unknown id and a secret that cannot be unwrapped both end as null, so the caller cannot
    // tell them apart.
    if (store && id)
        password = reveal_entry(*store, *id);
    co_return password ? json(*password) : json(nullptr);
}

Task password_delete(CommandContext ctx, json args)
{
    // An id and a never-list origin may come in one call; both are removed before a single write.
    if (PasswordStore *store = store_of(ctx.state))
        if (auto r
            = delete_passwords(*store, arg::opt_u64(args, "id"), arg::opt_text(args, "never"));
            !r)
            co_return core::fail(r.error());
    co_return json(nullptr);
}

} // namespace

void register_password_commands()
{
    kernel::bind_task_command("password_query", password_query);
    kernel::bind_task_command("password_offer", password_offer);
    kernel::bind_task_command("password_submitted", password_submitted);
    kernel::bind_task_command("password_pending", password_pending);
    kernel::bind_task_command("password_decide", password_decide);
    kernel::bind_task_command("password_list", password_list);
    kernel::bind_task_command("password_reveal", password_reveal);
    kernel::bind_task_command("password_delete", password_delete);
}

} // namespace velok::settings
