#include "shell/popup_commands.h"

#include "host/runtime.h"
#include "kernel/arg_reader.h"
#include "kernel/command.h"
#include "kernel/popup.h"
#include "shell/actions.h"
#include "shell/main_window.h"

namespace velok::shell {

void register_popup_commands()
{
    kernel::bind_task_command("popup_open",
        [](kernel::CommandContext ctx, json args) -> QCoro::Task<kernel::CommandResult> {
            const std::string kind = kernel::arg::text(args, "kind");
            const kernel::PopupRect requested { kernel::arg::number(args, "x"),
                kernel::arg::number(args, "y"), kernel::arg::number(args, "width"),
                kernel::arg::number(args, "height") };
            const bool up = kernel::arg::flag(args, "up", false);
            QString init = ui_init_script(ctx.app);
            // Tasks are named before they are awaited: GCC 12 destroys the temporaries of a
            // co_await expression twice.
            auto opening
                = kernel::open_popup(ctx.app, kind, requested, up, std::move(init), ctx.window);
            auto opened = co_await std::move(opening);
            if (!opened)
                co_return core::fail(opened.error());
            co_return json();
        });
    kernel::bind_task_command("popup_resize",
        [](kernel::CommandContext ctx, json args) -> QCoro::Task<kernel::CommandResult> {
            auto resizing = kernel::resize_popup(ctx.app, kernel::arg::number(args, "height"));
            co_await std::move(resizing);
            co_return json();
        });
    kernel::bind_task_command(
        "popup_close", [](kernel::CommandContext ctx, json) -> QCoro::Task<kernel::CommandResult> {
            kernel::close_popup(ctx.app);
            co_return json();
        });
    kernel::bind_task_command("popup_action",
        [](kernel::CommandContext ctx, json args) -> QCoro::Task<kernel::CommandResult> {
            // The popup is gone before the action runs, so a dialog the action opens is not
            // covered by it.
            host::AppHost &app = ctx.app;
            auto close = [&app] { kernel::close_popup(app); };
            auto closing = host::on_main(std::move(close));
            co_await std::move(closing);
            // The popup's window is the one the action is meant for.
            handle_menu_action(app, kernel::arg::qtext(args, "id"), ctx.window);
            co_return json();
        });
}

} // namespace velok::shell
