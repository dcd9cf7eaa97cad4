#include "shell/popup_commands.h"

#include "host/runtime.h"
#include "kernel/command.h"
#include "kernel/popup.h"
#include "shell/actions.h"
#include "shell/main_window.h"

namespace velok::shell {

namespace {

double number(const json &args, const char *key)
{
    auto it = args.find(key);
    return it != args.end() && it->is_number() ? it->get<double>() : 0.0;
}

} // namespace

void register_popup_commands()
{
    kernel::bind_task_command("popup_open",
        [](kernel::CommandContext ctx, json args) -> QCoro::Task<kernel::CommandResult> {
            const std::string kind = args.value("kind", std::string());
            const kernel::PopupRect requested { number(args, "x"), number(args, "y"),
                number(args, "width"), number(args, "height") };
            const bool up
                = args.contains("up") && args["up"].is_boolean() && args["up"].get<bool>();
            QString init = ui_init_script(ctx.app);
            auto opened
                = co_await kernel::open_popup(ctx.app, kind, requested, up, std::move(init));
            if (!opened)
                co_return core::fail(opened.error());
            co_return json();
        });
    kernel::bind_task_command("popup_resize",
        [](kernel::CommandContext ctx, json args) -> QCoro::Task<kernel::CommandResult> {
            co_await kernel::resize_popup(ctx.app, number(args, "height"));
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
            co_await host::on_main(std::move(close));
            handle_menu_action(app, QString::fromStdString(args.value("id", std::string())));
            co_return json();
        });
}

} // namespace velok::shell
