#include "shell/app_commands.h"

#include <QWebEngineView>

#include "context/builtin_config.h"
#include "host/app_host.h"
#include "host/devtools.h"
#include "host/interface_locale.h"
#include "host/runtime.h"
#include "infra/infra_commands.h"
#include "kernel/app_state.h"
#include "kernel/arg_reader.h"
#include "kernel/command.h"
#include "kernel/ui_windows.h"
#include "kernel/webview_setup.h"
#include "settings/settings_apply.h"
#include "shell/action_hooks.h"
#include "shell/dialogs.h"
#include "tabs/tab_engine.h"

namespace velok::shell {

namespace {

// The window of the calling UI or popup; the current one for a caller without a UI window.
QString caller_window(const kernel::CommandContext &ctx)
{
    return kernel::ui_windows().contains(ctx.window) ? ctx.window : kernel::ui_windows().current();
}

// The active tab's view of that window. Main thread.
host::WebView *active_tab_of(host::AppHost &app, const QString &window)
{
    if (!app.has_state() || !app.state<kernel::AppState>().tabs)
        return nullptr;
    return tabs::engine_view(tabs::active_tab_webview(app, window));
}

QString product_name()
{
    const auto name = context::builtin_config().product_name;
    return QString::fromUtf8(name.data(), qsizetype(name.size()));
}

QCoro::Task<kernel::CommandResult> ui_confirm(kernel::CommandContext ctx, json args)
{
    const QString message = kernel::arg::qtext(args, "message");
    // The page view would be drawn over the box's owner area; it stays hidden while any box
    // is open, whatever the others and the UI do meanwhile.
    kernel::NativeCover cover(ctx.state.view_cover);
    const QString yes_text = settings::localize(ctx.state, QStringLiteral("Да"));
    const QString no_text = settings::localize(ctx.state, QStringLiteral("Отмена"));
    // GCC 12 destroys the temporaries of a co_await expression twice: the task is named first.
    auto asking = confirm_box(product_name(), message, yes_text, no_text);
    const bool yes = co_await std::move(asking);
    co_return json(yes);
}

QCoro::Task<kernel::CommandResult> ui_alert(kernel::CommandContext, json args)
{
    auto showing = error_box(product_name(), kernel::arg::qtext(args, "message"));
    co_await std::move(showing);
    co_return json(nullptr);
}

QCoro::Task<kernel::CommandResult> open_devtools(kernel::CommandContext ctx, json args)
{
    const std::string target = kernel::arg::text(args, "target");
    host::AppHost &app = ctx.app;
    // The job and its task are named: a lambda made inside the co_await expression is destroyed
    // twice by GCC 12, freeing what it captured twice over.
    const QString window = caller_window(ctx);
    auto open = [&app, target, window] {
        host::WebView *view = target == "ui" ? app.webview(kernel::ui_label_of(window))
                                             : active_tab_of(app, window);
        if (view)
            host::open_devtools(view, kernel::devtools_title());
    };
    auto opening = host::on_main(std::move(open));
    co_await std::move(opening);
    co_return json(nullptr);
}

QCoro::Task<kernel::CommandResult> app_fullscreen(kernel::CommandContext ctx, json)
{
    host::AppHost &app = ctx.app;
    const QString window = caller_window(ctx);
    auto toggle = [&app, window]() -> std::optional<bool> {
        host::HostWindow *w = app.window(window);
        if (!w)
            return std::nullopt;
        const bool next = !w->isFullScreen();
        if (next)
            w->showFullScreen();
        else
            w->showNormal();
        return next;
    };
    auto toggling = host::on_main(std::move(toggle));
    const std::optional<bool> now = co_await std::move(toggling);
    if (!now)
        co_return core::fail("main window is gone");
    co_return json(*now);
}

QCoro::Task<kernel::CommandResult> app_menu_info(kernel::CommandContext ctx, json)
{
    host::AppHost &app = ctx.app;
    struct Info
    {
        double zoom = 1.0;
        std::string url;
        bool fullscreen = false;
    };
    const QString window = caller_window(ctx);
    auto read = [&app, window] {
        Info i;
        if (host::WebView *tab = active_tab_of(app, window)) {
            i.zoom = tab->zoomFactor();
            i.url = tab->url().toString().toStdString();
        }
        if (host::HostWindow *w = app.window(window))
            i.fullscreen = w->isFullScreen();
        return i;
    };
    auto reading = host::on_main(std::move(read));
    const Info info = co_await std::move(reading);
    json out = json::object();
    out["zoom"] = info.zoom;
    out["url"] = info.url;
    out["fullscreen"] = info.fullscreen;
    out["devtools"] = true;
    out["private"] = kernel::is_private();
    out["mac"] = false;
    // The hints' keys in the interface language.
    json keys = json::object();
    for (const char *key : { "Ctrl", "Shift", "Alt", "Del" })
        keys[key] = host::shortcut_key_name(key).toStdString();
    out["keys"] = std::move(keys);
    co_return out;
}

} // namespace

void register_app_commands()
{
    kernel::bind_task_command(
        "profile_menu", [](kernel::CommandContext ctx, json) -> QCoro::Task<kernel::CommandResult> {
            auto menu = infra::profile_menu(ctx.app);
            co_return co_await menu;
        });
    kernel::bind_task_command("ui_confirm", ui_confirm);
    kernel::bind_task_command("ui_alert", ui_alert);
    kernel::bind_task_command("open_devtools", open_devtools);
    kernel::bind_task_command("app_fullscreen", app_fullscreen);
    kernel::bind_task_command("app_menu_info", app_menu_info);
}

} // namespace velok::shell
