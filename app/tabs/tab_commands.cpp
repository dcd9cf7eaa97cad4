/*
 * Turns named commands with JSON arguments into work on the browser's tabs: opening, loading,
 * closing, history steps, scripts, zoom and the placement of the page area. A handler first reads
 * and checks its arguments, then moves to the main thread through host::on_main, where the tab
 * tables and web views are used, and answers with JSON or a failure text. Which window a command
 * acts on is settled at that moment, from the tab id it names or else from the caller's window.
 * register_tabs_commands binds the handlers to their names, while tabs_snapshot and open_first_tab
 * serve callers that need the tab state or a first tab directly.
 */
#include "tabs/tab_commands.h"

#include <QPointer>
#include <QWebEngineHistory>

#include <chrono>

#include "address/address_rules.h"
#include "host/app_host.h"
#include "host/runtime.h"
#include "kernel/arg_reader.h"
#include "kernel/command.h"
#include "kernel/helpers.h"
#include "kernel/hooks.h"
#include "kernel/ui_windows.h"
#include "tabs/open_policy.h"
#include "tabs/page_guard.h"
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
namespace arg = kernel::arg;

// The tabs a call acts on: those of the window that holds the tab it names, else those of the
// caller's window. Main thread.
Tabs &call_tabs(CommandContext &ctx, std::optional<TabId> id)
{
    // An id that no window holds does not fail here: window_of_tab falls back to the current
    // window, and reporting the missing tab is left to the lookup that follows.
    return id ? tabs_of_tab(ctx.app, *id) : window_tabs(ctx.app, ctx.window);
}
// Follows the same choice as call_tabs. The two must stay in step, since view_bounds and
// view_hidden pair a table from one with the operations from the other.
TabOps call_ops(CommandContext &ctx, std::optional<TabId> id)
{
    return id ? tab_ops_of_tab(ctx.app, *id) : tab_ops(ctx.app, ctx.window);
}

// The tab (or the caller's window's active one) and its view, looked up on the main thread.
QCoro::Task<core::Result<FoundTab>> lookup(CommandContext &ctx, std::optional<TabId> id)
{
    // The table stays locked only while find_tab reads it. What comes back is a handle, and the
    // view behind it may be closed before the caller's next step on the main thread, so later
    // users have to check engine_view for null.
    auto tab_lookup = host::on_main([&ctx, id]() -> core::Result<FoundTab> {
        auto t = call_tabs(ctx, id).table.lock();
        return find_tab(*t, id);
    });
    co_return co_await tab_lookup;
}

// The context is taken by value so that it lives in the coroutine's own frame. The main-thread
// lambdas here hold it by reference, which works because the handler awaits them before it ends.
Task tab_list(CommandContext ctx, json)
{
    auto tab_listing = host::on_main(
        [&ctx]() -> CommandResult { return call_ops(ctx, std::nullopt).tab_list_json(); });
    co_return co_await tab_listing;
}

// Gives the commands that create a tab one form of answer: the new tab's number, or the error that
// stopped its creation.
CommandResult id_result(const core::Result<TabId> &id)
{
    if (!id)
        return core::fail(id.error());
    return json(*id);
}

// The typed address to load: the address-bar rules, or read as a URL as it is.
core::Result<QString> address_of(
    host::AppHost &app, const address::TypedAddress &typed, bool resolve)
{
    if (resolve)
        return resolve_typed_address(app, typed);
    // Without the address-bar rules, text that does not parse as a URL is an error. What is
    // returned on success is the parsed URL written out again, which can differ from the typed
    // text.
    auto url = address::parse_url(typed);
    if (!url)
        return core::fail(url.error());
    return QString::fromStdString(url->href());
}

// Answers with the new tab's id. The tab goes to the caller's window even when an opener is given;
// the opener is only handed on to create_tab.
Task tab_create(CommandContext ctx, json args)
{
    const address::TypedAddress typed(arg::text(args, "url"));
    const bool active = arg::flag(args, "active", true);
    // A tab opened from a page goes next to that page.
    const std::optional<TabId> opener = arg::opt_u32(args, "opener");
    // An empty address means the new tab page, whatever "resolve" says. The address is settled
    // before the main thread is asked for anything, so a bad one leaves no empty tab behind.
    core::Result<QString> url = typed.empty()
        ? core::Result<QString>(newtab_url(ctx.app))
        : address_of(ctx.app, typed, arg::flag(args, "resolve", true));
    if (!url)
        co_return core::fail(url.error());
    const QString target = *url;
    auto tab_creation = host::on_main([&ctx, target, active, opener]() -> CommandResult {
        return id_result(call_ops(ctx, std::nullopt).create_tab(target, active, opener));
    });
    co_return co_await tab_creation;
}

// Loads into the named tab, or the active one when no id is given, and answers with the id of the
// tab that took the load.
Task tab_navigate(CommandContext ctx, json args)
{
    const address::TypedAddress typed(arg::text(args, "url"));
    auto url = address_of(ctx.app, typed, arg::flag(args, "resolve", true));
    if (!url)
        co_return core::fail(url.error());
    const QString target = *url;
    const auto id = arg::opt_u32(args, "id");
    auto navigation = host::on_main([&ctx, target, id]() -> CommandResult {
        // The lookup sits in a lambda of its own so that the table's lock is released before
        // navigate_tab or create_tab runs.
        core::Result<FoundTab> found = [&] {
            auto t = call_tabs(ctx, id).table.lock();
            return find_tab(*t, id);
        }();
        if (found) {
            auto r = navigate_tab(found->webview, target);
            if (!r)
                return core::fail(r.error());
            return json(found->id);
        }
        // A named tab that is missing is an error, as the caller meant that tab and no other.
        // Without an id the failure means there was no active tab to use, so the address opens in
        // a new active one.
        if (id)
            return core::fail(found.error());
        return id_result(call_ops(ctx, std::nullopt).create_tab(target, true, std::nullopt));
    });
    co_return co_await navigation;
}

// The query as given, not trimmed.
Task search_url_command(CommandContext ctx, json args)
{
    co_return json(search_address(ctx.app, arg::qtext(args, "query")).toStdString());
}

// A page that asks before it is left asks its user first: the caller is told so, and the tab
// closes once the user says "Leave".
Task tab_close(CommandContext ctx, json args)
{
    // Zero stands for "no id given" and is replaced below by the active tab of the caller's
    // window; with no active tab either, zero itself is passed on.
    const TabId id = arg::opt_u32(args, "id").value_or(0);
    kernel::Wakeup wakeup;
    // Shared with the callback, which may run long after the closing request has returned. The
    // callback holds this and the wakeup's link by value, so it does not depend on this
    // coroutine's frame.
    auto outcome = std::make_shared<core::Locked<std::optional<core::Result<bool>>>>();
    auto closing = host::on_main([&ctx, id, outcome, link = wakeup.link()] {
        const TabId which = id ? id : call_tabs(ctx, std::nullopt).table.lock()->active.value_or(0);
        close_tab_when_left(ctx.app, which, [outcome, link](core::Result<bool> r) {
            // The result is stored before the notification, so that the woken loop finds it.
            outcome->set(std::move(r));
            link->notify();
        });
    });
    // This ends once the close has been requested, not once the tab is gone; the loop below waits
    // for the actual outcome.
    co_await closing;
    // The outcome is tested before the first wait because the callback may already have run, and
    // again after each wakeup because being woken does not by itself prove that there is a result.
    while (!outcome->get()) {
        auto woken = wakeup.wait(std::nullopt);
        co_await woken;
    }
    const core::Result<bool> closed = *outcome->get();
    if (!closed)
        co_return core::fail(closed.error());
    // A result of false is no error of the close itself: the page is asking its user, and the
    // caller gets that as a failure text instead of waiting for the answer.
    if (!*closed)
        co_return core::fail(k_page_waits_for_user);
    co_return json(nullptr);
}

Task tab_activate(CommandContext ctx, json args)
{
    const TabId id = arg::opt_u32(args, "id").value_or(0);
    auto activation = host::on_main(
        [&ctx, id]() -> CommandResult { return json(call_ops(ctx, id).activate_tab(id)); });
    co_return co_await activation;
}

// Answers null even when the window has no active view, so success does not mean that a page took
// the focus.
Task tab_focus(CommandContext ctx, json)
{
    auto focusing = host::on_main([&ctx] {
        // The active tab may still wait for its page to start before it shows.
        if (auto *view = engine_view(active_tab_webview(ctx.app, ctx.window)))
            view->focus_when_shown();
    });
    co_await focusing;
    co_return json(nullptr);
}

// Moves by position in the history list, the same measure history_of uses to report whether back
// and forward are possible. With three entries and the current index 2, an offset of 1 gives 3,
// which is outside the list, and nothing happens; an offset of -1 goes to entry 1.
void step_history(QWebEnginePage *page, int offset)
{
    QWebEngineHistory *history = page->history();
    const int index = history->currentItemIndex() + offset;
    if (index >= 0 && index < history->count()) {
        // The entry itself is kept, not its index, so the callback does not depend on positions
        // that may have shifted by the time it runs. The guarded pointer covers a page destroyed
        // before then.
        const QWebEngineHistoryItem item = history->itemAt(index);
        QPointer<QWebEnginePage> page_ref(page);
        GuardedPage::own_load(page, [page_ref, item] {
            if (page_ref)
                page_ref->history()->goToItem(item);
        });
    }
}

// The answer null means the action was handed to the page, not that a load has finished. A step
// back from the first entry also answers null.
Task tab_nav(CommandContext ctx, json args)
{
    auto tab_lookup = lookup(ctx, arg::opt_u32(args, "id"));
    auto found = co_await tab_lookup;
    if (!found)
        co_return core::fail(found.error());
    const QString action = arg::qtext(args, "action");
    // The engine's own actions, so that a page cannot stand in for them. Back and forward go
    // to the entry next to the current one, as the page's own history.back() does: the
    // engine's own steps pass over every page that went on without a user's click (a script,
    // the agent's clicks), and with no other entry before it, its Back does nothing at all.
    using Step = void (*)(QWebEnginePage *);
    static const std::map<QString, Step> actions = {
        { QStringLiteral("back"), [](QWebEnginePage *p) { step_history(p, -1); } },
        { QStringLiteral("forward"), [](QWebEnginePage *p) { step_history(p, 1); } },
        { QStringLiteral("reload"),
            [](QWebEnginePage *p) {
                QPointer<QWebEnginePage> page(p);
                GuardedPage::own_load(p, [page] {
                    if (page)
                        page->triggerAction(QWebEnginePage::Reload);
                });
            } },
        { QStringLiteral("stop"),
            [](QWebEnginePage *p) { p->triggerAction(QWebEnginePage::Stop); } },
    };
    const bool home = action == QLatin1String("home");
    // Names are compared exactly, so "Back" is unknown. This test also keeps actions.at() below
    // from throwing on the main thread.
    if (!home && !actions.count(action))
        co_return core::fail("Unknown action " + action.toStdString());
    const ViewHandle view = found->webview;
    auto engine_action = host::on_main([&ctx, view, action, home]() -> CommandResult {
        // The tab was looked up in an earlier visit to the main thread, and its view may have been
        // closed since.
        host::WebView *w = engine_view(view);
        if (!w)
            return core::fail("the web view is gone");
        // Home stands outside the table because its address comes from the app, while the table's
        // functions are given the page alone.
        if (home) {
            const QUrl target(home_url(ctx.app));
            QPointer<host::WebView> view_ref(w);
            GuardedPage::own_load(w->page(), [view_ref, target] {
                if (view_ref)
                    view_ref->load(target);
            });
        } else
            actions.at(action)(w->page());
        return json(nullptr);
    });
    co_return co_await engine_action;
}

// Answers with the script's own result as JSON. The wait is limited to 20000 ms unless the caller
// gives another limit.
Task tab_eval(CommandContext ctx, json args)
{
    auto tab_lookup = lookup(ctx, arg::opt_u32(args, "id"));
    auto found = co_await tab_lookup;
    if (!found)
        co_return core::fail(found.error());
    auto evaluation = eval_in_tab(
        found->webview, arg::qtext(args, "script"), arg::timeout_ms(args, "timeoutMs", 20000));
    auto r = co_await evaluation;
    if (!r)
        co_return core::fail(r.error());
    co_return std::move(*r);
}

Task tab_wait_load(CommandContext ctx, json args)
{
    auto tab_lookup = lookup(ctx, arg::opt_u32(args, "id"));
    auto found = co_await tab_lookup;
    if (!found)
        co_return core::fail(found.error());
    // What the wait yields is not read, so the answer null does not prove that the page has
    // finished loading.
    auto load_wait = wait_tab_load(ctx.app, found->id, arg::timeout_ms(args, "timeoutMs", 15000));
    co_await load_wait;
    // The page asks its user (whether to leave it, or a question of its own): the load waits
    // on the user, which the caller is told rather than left to wait.
    auto asks = page_waits_for_user(found->webview);
    const bool waits = co_await asks;
    if (waits)
        co_return core::fail(k_page_waits_for_user);
    co_return json(nullptr);
}

Task tab_zoom(CommandContext ctx, json args)
{
    const auto id = arg::opt_u32(args, "id");
    const double delta = arg::number(args, "delta");
    auto zoom_change = host::on_main([&ctx, id, delta]() -> CommandResult {
        // The new factor goes into the table first and is then applied to the view. If the view is
        // gone the command fails, yet the stored factor stays.
        auto stored = store_zoom(call_tabs(ctx, id).table, id, delta);
        if (!stored)
            return core::fail(stored.error());
        host::WebView *w = engine_view(stored->second);
        if (!w)
            return core::fail("the web view is gone");
        w->setZoomFactor(stored->first);
        // The caller gets the factor now in force, not the delta it sent.
        return json(stored->first);
    });
    co_return co_await zoom_change;
}

Task tab_thumbnails(CommandContext, json)
{
    co_return json::object();
}

// Meant for calls that come from a tab's page: the caller's label has to name a tab, and the new
// tab opens in that tab's window with it as the opener.
Task tab_open_link(CommandContext ctx, json args)
{
    const auto caller = kernel::parse_tab_label(ctx.label);
    if (!caller)
        co_return core::fail("only pages open links");
    auto url = check_page_link(arg::qtext(args, "url"));
    if (!url)
        co_return core::fail(url.error());
    const bool active = arg::flag(args, "active", true);
    const TabId follow = *caller;
    // The click is asked about only after the address has passed its check, so a refused link
    // never gets as far as taking the user's activation.
    auto await_activation = take_user_activation(ctx.app, follow);
    if (!co_await await_activation)
        co_return core::fail("a page opens a tab only on its user's click");
    const QString target = *url;
    auto link_opening = host::on_main([&ctx, target, active, follow]() -> CommandResult {
        return id_result(tab_ops_of_tab(ctx.app, follow).create_tab(target, active, follow));
    });
    co_return co_await link_opening;
}

Task view_bounds(CommandContext ctx, json args)
{
    const double x = arg::number(args, "x"), y = arg::number(args, "y"),
                 w = arg::number(args, "width"), h = arg::number(args, "height");
    // Stays empty when the caller sends no number, so a missing sequence number remains distinct
    // from zero. It travels with ctx.document, which tells whose report this is.
    const auto seq = arg::opt_u64(args, "seq");
    auto bounds_report = host::on_main([&ctx, x, y, w, h, seq] {
        // Operations and table are both looked up in this one step on the main thread, so they
        // belong to the same window.
        TabOps ops = call_ops(ctx, std::nullopt);
        report_view_bounds(call_tabs(ctx, std::nullopt), ops, ctx.document, x, y, w, h, seq);
    });
    co_await bounds_report;
    co_return json(nullptr);
}

Task view_hidden(CommandContext ctx, json args)
{
    // A report without the flag counts as "not hidden".
    const bool hidden = arg::flag(args, "hidden", false);
    const auto seq = arg::opt_u64(args, "seq");
    auto hidden_report = host::on_main([&ctx, hidden, seq] {
        TabOps ops = call_ops(ctx, std::nullopt);
        report_view_hidden(call_tabs(ctx, std::nullopt), ops, ctx.document, hidden, seq);
    });
    co_await hidden_report;
    co_return json(nullptr);
}

} // namespace

QCoro::Task<json> tabs_snapshot(CommandContext &ctx)
{
    // The context is only a reference here, so the lambda takes the app's address and its own copy
    // of the window label instead of holding on to the context.
    host::AppHost *app = &ctx.app;
    const QString window = ctx.window;
    auto tab_listing
        = host::on_main([app, window] { return tab_ops(*app, window).tab_list_json(); });
    json list = co_await tab_listing;
    // Just these two fields are passed on; anything else in the listing stays out of the snapshot.
    co_return json { { "tabs", list["tabs"] }, { "activeId", list["activeId"] } };
}

QCoro::Task<core::Result<void>> open_first_tab(CommandContext &ctx)
{
    host::AppHost *app = &ctx.app;
    const QString window = ctx.window;
    auto first_tab = host::on_main([app, window]() -> core::Result<void> {
        // The lock ends with this condition, before create_tab needs the table. A window that
        // already has tabs counts as success, so a repeated call adds nothing.
        if (!window_tabs(*app, window).table.lock()->tabs.empty())
            return {};
        auto made = tab_ops(*app, window).create_tab(home_url(*app), true, std::nullopt);
        if (!made)
            return core::fail(made.error());
        return {};
    });
    co_return co_await first_tab;
}

void register_tabs_commands()
{
    // Open start pages take the new look; their titles follow the interface language.
    kernel::set_look_changed_hook([](host::AppHost &app, bool language_changed) {
        refresh_start_pages(app);
        // Tab titles depend on the language but not on the colours, so the lists are sent again
        // only when the language changed. Each window gets its own list.
        if (language_changed)
            for (const QString &window : kernel::ui_windows().windows())
                tab_ops(app, window).emit_update();
    });
    // These strings are what callers send, so renaming one breaks its callers even though the code
    // still compiles.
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
