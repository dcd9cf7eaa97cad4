/*
 * Adapts the studio's functions to the program's commands: the bodies read JSON arguments, call
 * into the studio with the shared state from the context, and turn the outcome into JSON or a
 * failure. Bodies that wait are coroutines and take context and arguments by value, because their
 * frame must own them across a suspension. The two that only move or hide the panel finish at once
 * and take references.
 */
#include "studio/studio_commands.h"

#include "core/source_text.h"
#include "kernel/app_state.h"
#include "kernel/arg_reader.h"
#include "kernel/command.h"
#include "kernel/view_cover.h"
#include "kernel/webview_setup.h"
#include "studio/folder_dialog.h"
#include "studio/studio_install.h"
#include "studio/studio_link.h"
#include "studio/studio_panel.h"
#include "studio/studio_rules.h"
#include "studio/studio_server.h"
#include "studio/studio_state.h"
#include "studio/studio_status.h"

// GCC 12 can destroy the temporaries of a co_await expression twice, so every awaited task is
// made in a statement of its own first.

namespace velok::studio {

namespace {

using kernel::CommandContext;
using kernel::CommandResult;
using Task = QCoro::Task<CommandResult>;

// Shared by opening and placing the panel, so both read the rectangle from the same four keys.
QRectF rect_arg(const json &args)
{
    return QRectF(kernel::arg::number(args, "x"), kernel::arg::number(args, "y"),
        kernel::arg::number(args, "width"), kernel::arg::number(args, "height"));
}

Task studio_state(CommandContext ctx, json)
{
    auto building = studio_status_json(*ctx.state.studio);
    co_return co_await building;
}

Task studio_start(CommandContext ctx, json)
{
    auto starting = start_studio_process(ctx.state.studio);
    auto started = co_await starting;
    if (!started)
        co_return core::fail(started.error());
    co_return json(started->toStdString());
}

Task studio_install_command(CommandContext ctx, json)
{
    // The script's source is the one fixed in the build and the arguments are ignored, so a caller
    // of the command cannot name another script or digest.
    auto installing = studio_install(ctx.state.studio, builtin_installer_source());
    auto installed = co_await installing;
    if (!installed)
        co_return core::fail(installed.error());
    co_return json(nullptr);
}

Task studio_connect_command(CommandContext ctx, json args)
{
    // A blank `key` makes studio_connect test the stored one; the answer is the list of model ids.
    auto connecting = studio_connect(ctx.state.studio, kernel::arg::text(args, "key"));
    auto ids = co_await connecting;
    if (!ids)
        co_return core::fail(ids.error());
    co_return json(*ids);
}

Task studio_pick_folder(CommandContext ctx, json)
{
    // The page view would cover the dialog; it comes back as it was once the dialog closes.
    kernel::NativeCover cover(ctx.state.view_cover);
    const QString title = kernel::localize_interface_text(
        QString::fromUtf8(core::source_text("Папка для студии моделей").data()));
    auto choosing = choose_folder(title);
    const std::optional<QString> folder = co_await choosing;
    // A dialog that gave no folder answers null, not a failure.
    if (!folder)
        co_return json(nullptr);
    co_return json(studio_folder_for(*folder).toStdString());
}

Task studio_panel_open_command(CommandContext ctx, json args)
{
    // `at` throws when "look" is absent, so the key is required.
    auto opening = studio_panel_open(ctx.app, ctx.state, rect_arg(args), args.at("look"));
    auto opened = co_await opening;
    if (!opened)
        co_return core::fail(opened.error());
    co_return json(nullptr);
}

Task studio_stop_command(CommandContext ctx, json)
{
    auto stopping = studio_stop(ctx.app, ctx.state);
    co_await stopping;
    co_return json(nullptr);
}

CommandResult studio_panel_place_command(CommandContext &ctx, const json &args)
{
    studio_panel_place(ctx.app, ctx.state, rect_arg(args));
    return json(nullptr);
}

CommandResult studio_panel_hide_command(CommandContext &ctx, const json &)
{
    studio_panel_hide(ctx.app, ctx.state);
    return json(nullptr);
}

} // namespace

void register_studio_commands()
{
    // A body that awaits has to be bound as a task command; the last two are plain functions that
    // return their result directly, so they are bound as main commands.
    kernel::bind_task_command("studio_state", studio_state);
    kernel::bind_task_command("studio_install", studio_install_command);
    kernel::bind_task_command("studio_start", studio_start);
    kernel::bind_task_command("studio_stop", studio_stop_command);
    kernel::bind_task_command("studio_connect", studio_connect_command);
    kernel::bind_task_command("studio_pick_folder", studio_pick_folder);
    kernel::bind_task_command("studio_panel_open", studio_panel_open_command);
    kernel::bind_main_command("studio_panel_place", studio_panel_place_command);
    kernel::bind_main_command("studio_panel_hide", studio_panel_hide_command);
}

} // namespace velok::studio
