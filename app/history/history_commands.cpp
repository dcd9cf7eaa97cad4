#include "history/history_commands.h"

#include <QWebEngineProfile>
#include <QtConcurrent/QtConcurrent>
#include <qcoro/qcorofuture.h>

#include <set>

#include "core/source_text.h"
#include "history/browsing_data.h"
#include "history/downloads.h"
#include "history/history_store.h"
#include "host/app_host.h"
#include "host/runtime.h"
#include "kernel/app_state.h"
#include "kernel/arg_reader.h"
#include "kernel/command.h"
#include "os/opener.h"

namespace velok::history {

namespace {

constexpr std::string_view k_history_loading
    = core::source_text("История ещё загружается, попробуйте через несколько секунд");

using kernel::CommandContext;
using kernel::CommandResult;
namespace arg = kernel::arg;

HistoryStore &store_of(CommandContext &ctx)
{
    return *ctx.state.history;
}

CommandResult done(core::Result<void> r)
{
    if (!r)
        return core::fail(r.error());
    return json(nullptr);
}

CommandResult history_list(CommandContext &ctx, const json &args)
{
    return store_of(ctx).query_history(arg::text(args, "query"), arg::opt_i64(args, "before"),
        arg::opt_i64(args, "since").value_or(0), arg::opt_u64(args, "limit").value_or(100));
}

CommandResult history_remove(CommandContext &ctx, const json &args)
{
    store_of(ctx).remove_visits(arg::u64_list(args, "ids"));
    return json(nullptr);
}

// The pages that clearing the history since `since` takes out of it for good: visited in that
// time and not before. `all` when the whole history goes.
struct ForgottenPages
{
    bool all = false;
    QList<QUrl> pages;
};

ForgottenPages forgotten_pages(HistoryStore &store, std::int64_t since)
{
    if (since <= 0)
        return { true, {} };
    return store.with_data([since](const HistoryData &data) {
        std::set<std::string> gone;
        std::set<std::string> kept;
        for (const Visit &v : data.visits)
            (v.time >= since ? gone : kept).insert(v.url);
        ForgottenPages out;
        for (const std::string &url : gone)
            if (!kept.contains(url))
                out.pages.push_back(QUrl(QString::fromStdString(url)));
        return out;
    });
}

// Links to pages the history no longer holds are drawn as not visited, on open pages too.
void forget_visited_links(QWebEngineProfile *profile, const ForgottenPages &forgotten)
{
    if (!profile)
        return;
    if (forgotten.all)
        profile->clearAllVisitedLinks();
    else if (!forgotten.pages.isEmpty())
        profile->clearVisitedLinks(forgotten.pages);
}

QWebEngineProfile *site_profile(host::AppHost &app);

CommandResult history_clear(CommandContext &ctx, const json &args)
{
    // Which pages go is known once the visits are read; the list says meanwhile that it loads.
    if (!store_of(ctx).loaded())
        return core::fail(std::string(k_history_loading));
    const std::int64_t since = arg::opt_i64(args, "since").value_or(0);
    const ForgottenPages forgotten = forgotten_pages(store_of(ctx), since);
    store_of(ctx).clear_history(since);
    forget_visited_links(site_profile(ctx.app), forgotten);
    return json(nullptr);
}

CommandResult downloads_list(CommandContext &ctx, const json &args)
{
    return query_downloads(store_of(ctx), arg::text(args, "query"));
}

CommandResult download_open(CommandContext &ctx, const json &args)
{
    auto path = download_file_path(store_of(ctx), arg::opt_u64(args, "id").value_or(0));
    if (!path)
        return core::fail(path.error());
    return done(os::opener().open(*path));
}

CommandResult download_reveal(CommandContext &ctx, const json &args)
{
    auto path = download_file_path(store_of(ctx), arg::opt_u64(args, "id").value_or(0));
    if (!path)
        return core::fail(path.error());
    return done(os::opener().reveal(*path));
}

CommandResult download_remove(CommandContext &ctx, const json &args)
{
    remove_download(store_of(ctx), arg::opt_u64(args, "id").value_or(0));
    return json(nullptr);
}

CommandResult downloads_clear(CommandContext &ctx, const json &)
{
    forget_finished_downloads(store_of(ctx));
    return json(nullptr);
}

CommandResult downloads_folder(CommandContext &, const json &)
{
    return done(os::opener().open(downloads_dir()));
}

// The profile whose site data the tabs use: that of a tab's web view, else that of "ui".
QWebEngineProfile *site_profile(host::AppHost &app)
{
    for (host::WebView *view : app.webviews())
        if (view->label().startsWith(QLatin1String("tab-")))
            return view->page()->profile();
    if (host::WebView *ui = app.webview(QStringLiteral("ui")))
        return ui->page()->profile();
    return nullptr;
}

// The pages whose sites may keep data: every visit, and the pages the views show now.
std::vector<QUrl> visited_pages(HistoryStore &store)
{
    return store.with_data([](const HistoryData &data) {
        std::vector<QUrl> out;
        out.reserve(data.visits.size());
        for (const Visit &v : data.visits)
            out.emplace_back(QString::fromStdString(v.url));
        return out;
    });
}

QCoro::Task<CommandResult> clear_browsing_data(CommandContext ctx, json args)
{
    std::shared_ptr<HistoryStore> store = ctx.state.history;
    const std::int64_t since = arg::opt_i64(args, "since").value_or(0);
    const bool site_data = arg::flag(args, "siteData", false);
    // The sites to clear are known only before their visits go.
    std::vector<QUrl> pages;
    if (site_data)
        pages = visited_pages(*store);
    if (arg::flag(args, "history", false)) {
        const std::int64_t from = since < 1 ? 0 : since;
        ForgottenPages forgotten = forgotten_pages(*store, from);
        store->clear_history(from);
        host::AppHost &app = ctx.app;
        auto forgetting = host::on_main([&app, forgotten = std::move(forgotten)] {
            forget_visited_links(site_profile(app), forgotten);
            return true;
        });
        co_await std::move(forgetting);
    }
    if (arg::flag(args, "downloads", false))
        forget_finished_downloads(*store);

    if (site_data) {
        host::AppHost &app = ctx.app;
        // Handed to the main thread; the command does not wait for the clearing itself.
        auto starting = host::on_main([&app, pages = std::move(pages)]() mutable {
            QWebEngineProfile *profile = site_profile(app);
            if (!profile)
                return false;
            for (host::WebView *view : app.webviews())
                if (view->page()->profile() == profile)
                    pages.push_back(view->url());
            clear_site_data(profile, site_data_origins(profile, pages));
            return true;
        });
        const bool started = co_await std::move(starting);
        // The saver scheduled by the clearing above writes the lists a moment later.
        if (!started)
            co_return core::fail("no webview");
    }

    // The cleared lists are on disk before the command answers; the save waits for a saver
    // that is writing, so an older snapshot cannot land after this one.
    QFuture<core::Result<void>> saving
        = QtConcurrent::run([store] { return store->save_history(); });
    const core::Result<void> saved = co_await saving;
    if (!saved)
        co_return core::fail("Не удалось сохранить историю");
    co_return json(nullptr);
}

} // namespace

void register_history_commands()
{
    kernel::bind_main_command("history_list", history_list);
    kernel::bind_main_command("history_remove", history_remove);
    kernel::bind_main_command("history_clear", history_clear);
    kernel::bind_main_command("downloads_list", downloads_list);
    kernel::bind_main_command("download_open", download_open);
    kernel::bind_main_command("download_reveal", download_reveal);
    kernel::bind_main_command("download_remove", download_remove);
    kernel::bind_main_command("downloads_clear", downloads_clear);
    kernel::bind_main_command("downloads_folder", downloads_folder);
    kernel::bind_task_command("clear_browsing_data", clear_browsing_data);
}

} // namespace velok::history
