/*
 * Connects the infrastructure features to the rest of the program: commands for the front-end, a
 * part of the state snapshot, and hooks for the tab layer. The command handlers are thin
 * coroutines that await the feature's own function and turn its outcome into JSON. The hooks look
 * up the shared state each time they are called, so one installation follows later imports and
 * removals. After an infrastructure page has loaded, a hook applies the look, wakes the session
 * task and announces the profile once the cookies have settled.
 */
#include "infra/infra_commands.h"

#include <QObject>
#include <QString>
#include <QtConcurrent/QtConcurrentRun>
#include <qcoro/qcorofuture.h>

#include "host/app_host.h"
#include "host/runtime.h"
#include "host/webview.h"
#include "infra/account_commands.h"
#include "infra/avatar_sync.h"
#include "infra/config_import.h"
#include "infra/cookie_store.h"
#include "infra/hash_rules.h"
#include "infra/hash_win.h"
#include "infra/infra_state.h"
#include "infra/mcp_commands.h"
#include "infra/mirelo_state.h"
#include "infra/platform_look.h"
#include "infra/profile.h"
#include "infra/session_task.h"
#include "infra/sign_out.h"
#include "kernel/app_state.h"
#include "kernel/arg_reader.h"
#include "kernel/command.h"
#include "kernel/events.h"
#include "kernel/snapshot.h"
#include "tabs/tab_engine.h"

namespace velok::infra {

namespace {

using kernel::CommandContext;
using kernel::CommandResult;
using Task = QCoro::Task<CommandResult>;

Task infra_import(CommandContext ctx, json)
{
    auto picked = pick_infra_config(ctx.app);
    co_return co_await picked;
}

Task infra_open(CommandContext ctx, json args)
{
    auto opened = open_infra_service(ctx.app, kernel::arg::qtext(args, "id"));
    const core::Result<std::optional<uint32_t>> tab = co_await opened;
    // Three outcomes: an error fails the command, an opened tab gives its id as a number, and no
    // tab gives null, which is not a failure.
    if (!tab)
        co_return core::fail(tab.error());
    co_return *tab ? json(**tab) : json(nullptr);
}

Task infra_forget(CommandContext ctx, json)
{
    auto forgot = forget_infra(ctx.app);
    co_await forgot;
    co_return json(nullptr);
}

// Whether an address is one of the infrastructure's pages: the agent asks before it acts on one.
Task infra_page(CommandContext ctx, json args)
{
    co_return json(is_infra_url(ctx.app, kernel::arg::text(args, "url")));
}

Task infra_signout(CommandContext ctx, json)
{
    auto done = sign_out_and_announce(ctx.app);
    co_await done;
    co_return json(nullptr);
}

void spawn(host::AppHost &app, std::function<QCoro::Task<void>(host::AppHost &)> task)
{
    // The closure keeps a pointer and its own copy of the task, since it may run after this call
    // has returned.
    host::AppHost *a = &app;
    host::Runtime::instance().spawn([a, task] { return task(*a); });
}

// The first page's "import" link: the import with its dialog; a failure as a toast.
QCoro::Task<void> first_page_import(host::AppHost &app)
{
    auto picked = pick_infra_config(app);
    const json result = co_await picked;
    // A cancelled dialog answers without an error entry, so it shows no toast.
    if (auto error = result.find("error"); error != result.end() && error->is_string())
        kernel::emit_to_ui("ui:toast", *error);
}

// The store's copy learns of the cookies a page set a little after the page has loaded.
QCoro::Task<void> announce_after_load(host::AppHost &app)
{
    host::AppHost *a = &app;
    // On a worker the settling really waits; on the main thread settle_cookie_stores would return
    // before the marker came back, and the profile could be announced from old cookies.
    QFuture<void> settled = QtConcurrent::run([a] { settle_cookie_stores(*a); });
    co_await settled;
    auto announced = emit_infra_profile(app);
    co_await announced;
}

void install_tab_hooks(host::AppHost &app)
{
    // The hooks and the connection below keep this address, so app has to outlive the hooks.
    host::AppHost *a = &app;
    tabs::InfraHooks hooks;
    hooks.is_infra_host
        = [a](const QString &host) { return is_infra_host(*a, host.toStdString()); };
    hooks.hash_for = [a](const QUrl &url) {
        auto shared = infra_shared(*a);
        if (!shared)
            return QByteArray();
        const std::string text = url.toString(QUrl::FullyEncoded).toStdString();
        const auto hash
            = shared->read([&](const InfraState &s) { return mirelo_hash_for(s, text); });
        // No hash becomes an empty byte array, the same answer as without shared state.
        return QByteArray::fromStdString(hash.value_or(""));
    };
    hooks.redirect_takes_hash_away = [a](const QUrl &first, const QUrl &to) {
        auto shared = infra_shared(*a);
        // Without shared state there is no hash to take away, so the answer is false.
        return shared && shared->read([&](const InfraState &s) {
            return redirect_takes_hash_away(s, first.toString(QUrl::FullyEncoded).toStdString(),
                to.toString(QUrl::FullyEncoded).toStdString());
        });
    };
    hooks.run_first_page_action = [a](const std::string &action) {
        if (action == "import")
            spawn(*a, first_page_import);
    };
    hooks.host = [a]() -> std::string {
        auto shared = infra_shared(*a);
        if (!shared)
            return {};
        return shared->read(
            [](const InfraState &s) { return s.config ? s.config->host : std::string(); });
    };
    hooks.start_page = [a]() -> std::optional<QString> {
        auto shared = infra_shared(*a);
        if (!shared)
            return std::optional<QString>();
        // The address is worked out inside the read, so it comes from one configuration as a
        // whole.
        const auto start = shared->read([](const InfraState &s) { return infra_start_url(s); });
        return start ? std::optional(QString::fromStdString(*start)) : std::nullopt;
    };
    hooks.look_init_script = [a] { return look_init_script(*a); };
    hooks.page_loaded = [a](const QString &url, host::WebView *view) {
        // Loads of other pages stop here: they neither wake the session task nor start a wait for
        // the cookie stores.
        if (!is_infra_url(*a, url.toStdString()))
            return;
        apply_look_in_webview(*a, view);
        // The user may just have signed in or out on that page.
        wake_session_task(*a);
        spawn(*a, announce_after_load);
    };
    tabs::set_infra_hooks(std::move(hooks));

    // Every tab view marks its requests from its first one on; views of other kinds never do.
    QObject::connect(&app, &host::AppHost::webviewCreated, &app, [a](host::WebView *view) {
        // The label's prefix tells tab views from the others. The state may be null here, in which
        // case install_hash_header does nothing.
        if (view->label().startsWith(QLatin1String("tab-")))
            install_hash_header(view, infra_shared(*a));
    });
}

} // namespace

QCoro::Task<json> profile_menu(host::AppHost &app)
{
    auto read = current_profile(app);
    const std::optional<Profile> profile = co_await read;
    const std::string host = configured_host(app);
    json avatars = json::array();
    bool custom = false;
    if (MireloState *m = mirelo_state(app)) {
        // Locked only after the profile has been awaited, so the lock is not held while the
        // coroutine is suspended.
        auto store = m->avatar_store.lock();
        // The card offers the first twelve pictures that can be shown.
        for (qsizetype i = 0; i < store->history.size() && i < 12; ++i) {
            const auto bytes = read_avatar_file(*store, store->history[i]);
            const auto src = bytes ? image_data_url(*bytes) : std::nullopt;
            if (!src)
                continue;
            // The index is the position in the history, not in this list: if the second of three
            // files cannot be read, the entries carry 0 and 2.
            avatars.push_back({ { "index", i }, { "src", *src },
                { "active", store->active == store->history[i] } });
        }
        // Taken from the active entry alone, so it is true even when that picture is not among
        // those listed.
        custom = store->active.has_value();
    }
    // A missing profile goes out as a default one, so the answer has the same entries whether or
    // not somebody is signed in.
    co_return json { { "configured", !host.empty() }, { "host", host },
        { "profile", profile_json(profile.value_or(Profile {})) }, { "avatars", avatars },
        { "customAvatar", custom } };
}

QCoro::Task<json> infra_snapshot(CommandContext &ctx)
{
    auto shared = infra_shared(ctx.app);
    // Without shared state the status of an empty state is reported, which keeps the snapshot's
    // shape the same.
    const json status = shared
        ? shared->read([](const InfraState &s) { return infra_status_json(s); })
        : infra_status_json(InfraState {});
    auto read = load_profile_from_cookies(ctx.app);
    const json profile = co_await read;
    co_return json { { "infra", status }, { "profile", profile } };
}

void register_infra_commands()
{
    // Binding needs no AppHost, because a handler gets it through its context. The tab hooks do
    // need one and are installed separately by install_infra_hooks.
    kernel::bind_task_command("infra_import", infra_import);
    kernel::bind_task_command("infra_open", infra_open);
    kernel::bind_task_command("infra_forget", infra_forget);
    kernel::bind_task_command("infra_signout", infra_signout);
    kernel::bind_task_command("infra_page", infra_page);
    register_mcp_commands();
    kernel::add_snapshot_part(infra_snapshot);
    register_account_commands();
}

void install_infra_hooks(host::AppHost &app)
{
    install_tab_hooks(app);
}

} // namespace velok::infra
