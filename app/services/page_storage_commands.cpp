/*
 * Connects the page storage to the program: it registers the mirelo_storage command, installs two
 * tab scripts and hands the infrastructure code a function that grants tab pages the right to call
 * the command. Each call is first checked for its caller, then runs page_storage_op on the locked
 * storage.
 */
#include "services/page_storage_commands.h"

#include <QFile>

#include "host/access.h"
#include "host/app_host.h"
#include "infra/config_import.h"
#include "infra/infra_state.h"
#include "infra/mirelo_state.h"
#include "kernel/arg_reader.h"
#include "kernel/command.h"
#include "kernel/ui_windows.h"
#include "services/notif_log.h"
#include "services/page_storage_rules.h"
#include "tabs/tab_engine.h"

// Kept outside the namespace because Q_INIT_RESOURCE declares a function and cannot be used inside
// one.
static void init_services_resources()
{
    Q_INIT_RESOURCE(services_notif);
}

namespace velok::services {

namespace {

using kernel::CommandContext;
using kernel::CommandResult;

QString script(const QString &name)
{
    // Must run before the file is opened, so that the resource path is registered. A script that
    // cannot be opened gives an empty text.
    init_services_resources();
    QFile f(QStringLiteral(":/velok/services/") + name);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(f.readAll());
}

QCoro::Task<CommandResult> mirelo_storage(CommandContext ctx, json args)
{
    // The UI's own page; any other caller by the document that called, read when the call
    // arrived (the bridge refuses a call from a document its view has already left).
    if (!kernel::is_ui_label(ctx.label)) {
        host::AppHost *app = &ctx.app;
        const bool allowed = storage_caller_allowed(ctx.url.toStdString(),
            [app](std::string_view host) { return infra::is_infra_host(*app, host); });
        if (!allowed)
            co_return core::fail(k_storage_refused);
    }
    infra::MireloState *m = infra::mirelo_state(ctx.app);
    if (!m)
        co_return core::fail(k_storage_refused);
    // The lock is held until the operation is done, file write included, so two calls cannot
    // interleave on the map. Nothing suspends the coroutine in between.
    auto storage = m->page_storage.lock();
    co_return page_storage_op(*storage, kernel::arg::text(args, "op"),
        kernel::arg::text(args, "key"), kernel::arg::opt_text(args, "value"));
}

} // namespace

void grant_storage_capability(host::AppHost &, const std::string &host)
{
    const auto cap = storage_capability(host);
    if (!cap)
        return;
    if (auto added = host::add_capability(*cap); !added)
        qCWarning(lcNotif).noquote()
            << "MireloStorage: could not allow" << QString::fromStdString(host);
}

void register_page_storage_commands()
{
    kernel::bind_task_command("mirelo_storage", mirelo_storage);
    // The script texts are read once, here, at registration.
    tabs::set_leading_tab_scripts({ { script(QStringLiteral("page_storage.js")), false },
        { script(QStringLiteral("page_storage_bridge.js")), true } });
    infra::set_storage_grant(grant_storage_capability);
}

} // namespace velok::services
