#include "tabs/tab_commands.h"

#include <chrono>

#include "core/text.h"
#include "host/app_host.h"
#include "host/runtime.h"
#include "kernel/command.h"
#include "kernel/helpers.h"
#include "kernel/hooks.h"
#include "tabs/open_policy.h"
#include "tabs/placement.h"
#include "tabs/tab_engine.h"
#include "tabs/tab_events.h"

// GCC 12 can destroy the temporaries of a co_await expression twice, so every awaited task is
// made in a statement of its own first.

namespace velok::tabs {

namespace {

using kernel::CommandContext;
using kernel::CommandResult;
using Task = QCoro::Task<CommandResult>;

// Arguments arrive checked against the catalogue; missing and null read alike.
std::optional<TabId> opt_id(const json &args)
{
    auto it = args.find("id");
    if (it == args.end() || !it->is_number_integer() || it->get<std::int64_t>() < 0
        || it->get<std::uint64_t>() > 0xFFFFFFFFull)
        return std::nullopt;
    return it->get<TabId>();
}

std::optional<std::uint64_t> opt_u64(const json &args, const char *key)
{
    auto it = args.find(key);
    if (it == args.end() || !it->is_number_integer()
        || (!it->is_number_unsigned() && it->get<std::int64_t>() < 0))
        return std::nullopt;
    return it->get<std::uint64_t>();
}

// `timeoutMs`, or the default; no upper bound (past a century it reads as no limit).
std::chrono::milliseconds timeout_ms(const json &args, std::uint64_t fallback)
{
    const auto ms = opt_u64(args, "timeoutMs").value_or(fallback);
    return std::chrono::milliseconds(std::min<std::uint64_t>(ms, 3153600000000ull));
}

bool flag(const json &args, const char *key, bool fallback)
{
    auto it = args.find(key);
    return it != args.end() && it->is_boolean() ? it->get<bool>() : fallback;
}

double number(const json &args, const char *key)
{
    auto it = args.find(key);
    return it != args.end() && it->is_number() ? it->get<double>() : 0.0;
}

QString text(const json &args, const char *key)
{
    auto it = args.find(key);
    return it != args.end() && it->is_string() ? QString::fromStdString(it->get<std::string>())
                                               : QString();
}

// The tab (or the active one) and its view, looked up on the main thread.
QCoro::Task<core::Result<FoundTab>> lookup(host::AppHost &app, std::optional<TabId> id)
{
    auto await1 = host::on_main([&app, id]() -> core::Result<FoundTab> {
        auto t = tabs_state(app).table.lock();
        return find_tab(*t, id);
    });
    co_return co_await await1;
}

Task tab_list(CommandContext ctx, json)
{
    auto await2
        = host::on_main([&ctx]() -> CommandResult { return tab_ops(ctx.app).tab_list_json(); });
    co_return co_await await2;
}

CommandResult id_result(const core::Result<TabId> &id)
{
    if (!id)
        return core::fail(id.error());
    return json(*id);
}

bool is_blank(const QString &text)
{
    return core::trim_white_space(text.toStdString()).empty();
}

// Typed text as the address to load: the address-bar rules, or read as a URL as it is.
core::Result<QString> address_of(host::AppHost &app, const QString &text, bool resolve)
{
    if (resolve)
        return resolve_typed_address(app, text);
    auto url = kernel::parse_url(text);
    if (!url)
        return core::fail(url.error());
    return QString::fromStdString(url->href());
}

Task tab_create(CommandContext ctx, json args)
{
    const QString raw = text(args, "url");
    const bool active = flag(args, "active", true);
    core::Result<QString> url = is_blank(raw)
        ? core::Result<QString>(newtab_url(ctx.app))
        : address_of(ctx.app,
            QString::fromStdString(std::string(core::trim_white_space(raw.toStdString()))),
            flag(args, "resolve", true));
    if (!url)
        co_return core::fail(url.error());
    const QString target = *url;
    auto await16 = host::on_main([&ctx, target, active]() -> CommandResult {
        return id_result(tab_ops(ctx.app).create_tab(target, active, std::nullopt));
    });
    co_return co_await await16;
}

Task tab_navigate(CommandContext ctx, json args)
{
    auto url = address_of(ctx.app, text(args, "url"), flag(args, "resolve", true));
    if (!url)
        co_return core::fail(url.error());
    const QString target = *url;
    const auto id = opt_id(args);
    auto await17 = host::on_main([&ctx, target, id]() -> CommandResult {
        core::Result<FoundTab> found = [&] {
            auto t = tabs_state(ctx.app).table.lock();
            return find_tab(*t, id);
        }();
        if (found) {
            auto r = navigate_tab(found->webview, target);
            if (!r)
                return core::fail(r.error());
            return json(found->id);
        }
        if (id)
            return core::fail(found.error());
        return id_result(tab_ops(ctx.app).create_tab(target, true, std::nullopt));
    });
    co_return co_await await17;
}

// The query as given, not trimmed.
Task search_url_command(CommandContext ctx, json args)
{
    co_return json(search_address(ctx.app, text(args, "query")).toStdString());
}

Task tab_close(CommandContext ctx, json args)
{
    const TabId id = opt_id(args).value_or(0);
    auto await3 = host::on_main([&ctx, id]() -> CommandResult {
        auto r = tab_ops(ctx.app).close_tab(id);
        if (!r)
            return core::fail(r.error());
        return json(nullptr);
    });
    co_return co_await await3;
}

Task tab_activate(CommandContext ctx, json args)
{
    const TabId id = opt_id(args).value_or(0);
    auto await4 = host::on_main(
        [&ctx, id]() -> CommandResult { return json(tab_ops(ctx.app).activate_tab(id)); });
    co_return co_await await4;
}

Task tab_focus(CommandContext ctx, json)
{
    auto await5 = host::on_main([&ctx] {
        if (auto *view = engine_view(active_tab_webview(ctx.app)))
            view->setFocus();
    });
    co_await await5;
    co_return json(nullptr);
}

Task tab_nav(CommandContext ctx, json args)
{
    auto await6 = lookup(ctx.app, opt_id(args));
    auto found = co_await await6;
    if (!found)
        co_return core::fail(found.error());
    const QString action = text(args, "action");
    // The engine's own actions, so that a page cannot stand in for them.
    static const std::map<QString, QWebEnginePage::WebAction> actions = {
        { QStringLiteral("back"), QWebEnginePage::Back },
        { QStringLiteral("forward"), QWebEnginePage::Forward },
        { QStringLiteral("reload"), QWebEnginePage::Reload },
        { QStringLiteral("stop"), QWebEnginePage::Stop },
    };
    const bool home = action == QLatin1String("home");
    if (!home && !actions.count(action))
        co_return core::fail("Unknown action " + action.toStdString());
    const ViewHandle view = found->webview;
    auto await7 = host::on_main([&ctx, view, action, home]() -> CommandResult {
        host::WebView *w = engine_view(view);
        if (!w)
            return core::fail("the web view is gone");
        if (home)
            w->load(QUrl(home_url(ctx.app)));
        else
            w->page()->triggerAction(actions.at(action));
        return json(nullptr);
    });
    co_return co_await await7;
}

Task tab_eval(CommandContext ctx, json args)
{
    auto await8 = lookup(ctx.app, opt_id(args));
    auto found = co_await await8;
    if (!found)
        co_return core::fail(found.error());
    auto await9 = eval_in_tab(found->webview, text(args, "script"), timeout_ms(args, 20000));
    auto r = co_await await9;
    if (!r)
        co_return core::fail(r.error());
    co_return std::move(*r);
}

Task tab_wait_load(CommandContext ctx, json args)
{
    auto await10 = lookup(ctx.app, opt_id(args));
    auto found = co_await await10;
    if (!found)
        co_return core::fail(found.error());
    auto await11 = wait_tab_load(ctx.app, found->id, timeout_ms(args, 15000));
    co_await await11;
    co_return json(nullptr);
}

Task tab_zoom(CommandContext ctx, json args)
{
    const auto id = opt_id(args);
    const double delta = number(args, "delta");
    auto await12 = host::on_main([&ctx, id, delta]() -> CommandResult {
        auto stored = store_zoom(tabs_state(ctx.app).table, id, delta);
        if (!stored)
            return core::fail(stored.error());
        host::WebView *w = engine_view(stored->second);
        if (!w)
            return core::fail("the web view is gone");
        w->setZoomFactor(stored->first);
        return json(stored->first);
    });
    co_return co_await await12;
}

Task tab_thumbnails(CommandContext, json)
{
    co_return json::object();
}

Task tab_open_link(CommandContext ctx, json args)
{
    const auto caller = kernel::parse_tab_label(ctx.label);
    if (!caller)
        co_return core::fail("only pages open links");
    auto url = check_page_link(text(args, "url"));
    if (!url)
        co_return core::fail(url.error());
    const bool active = flag(args, "active", true);
    const TabId follow = *caller;
    auto await_activation = take_user_activation(ctx.app, follow);
    if (!co_await await_activation)
        co_return core::fail("a page opens a tab only on its user's click");
    const QString target = *url;
    auto await13 = host::on_main([&ctx, target, active, follow]() -> CommandResult {
        return id_result(tab_ops(ctx.app).create_tab(target, active, follow));
    });
    co_return co_await await13;
}

Task view_bounds(CommandContext ctx, json args)
{
    const double x = number(args, "x"), y = number(args, "y"), w = number(args, "width"),
                 h = number(args, "height");
    const auto seq = opt_u64(args, "seq");
    auto await14 = host::on_main([&ctx, x, y, w, h, seq] {
        TabOps ops = tab_ops(ctx.app);
        report_view_bounds(tabs_state(ctx.app), ops, x, y, w, h, seq);
    });
    co_await await14;
    co_return json(nullptr);
}

Task view_hidden(CommandContext ctx, json args)
{
    const bool hidden = flag(args, "hidden", false);
    const auto seq = opt_u64(args, "seq");
    auto await15 = host::on_main([&ctx, hidden, seq] {
        TabOps ops = tab_ops(ctx.app);
        report_view_hidden(tabs_state(ctx.app), ops, hidden, seq);
    });
    co_await await15;
    co_return json(nullptr);
}

} // namespace

QCoro::Task<json> tabs_snapshot(CommandContext &ctx)
{
    host::AppHost *app = &ctx.app;
    auto await18 = host::on_main([app] { return tab_ops(*app).tab_list_json(); });
    json list = co_await await18;
    co_return json { { "tabs", list["tabs"] }, { "activeId", list["activeId"] } };
}

QCoro::Task<core::Result<void>> open_first_tab(CommandContext &ctx)
{
    host::AppHost *app = &ctx.app;
    auto await19 = host::on_main([app]() -> core::Result<void> {
        if (!tabs_state(*app).table.lock()->tabs.empty())
            return {};
        auto made = tab_ops(*app).create_tab(home_url(*app), true, std::nullopt);
        if (!made)
            return core::fail(made.error());
        return {};
    });
    co_return co_await await19;
}

void register_tabs_commands()
{
    // Open start pages take the new look; their titles follow the interface language.
    kernel::set_look_changed_hook([](host::AppHost &app, bool language_changed) {
        refresh_start_pages(app);
        if (language_changed)
            tab_ops(app).emit_update();
    });
    kernel::bind_task_command("tab_list", tab_list);
    kernel::bind_task_command("tab_create", tab_create);
    kernel::bind_task_command("tab_navigate", tab_navigate);
    kernel::bind_task_command("search_url", search_url_command);
    kernel::bind_task_command("tab_close", tab_close);
    kernel::bind_task_command("tab_activate", tab_activate);
    kernel::bind_task_command("tab_focus", tab_focus);
    kernel::bind_task_command("tab_nav", tab_nav);
    kernel::bind_task_command("tab_eval", tab_eval);
    kernel::bind_task_command("tab_wait_load", tab_wait_load);
    kernel::bind_task_command("tab_zoom", tab_zoom);
    kernel::bind_task_command("tab_thumbnails", tab_thumbnails);
    kernel::bind_task_command("tab_open_link", tab_open_link);
    kernel::bind_task_command("view_bounds", view_bounds);
    kernel::bind_task_command("view_hidden", view_hidden);
}

} // namespace velok::tabs
