/*
 * Imports the infrastructure configuration, tells the rest of the program about it, and removes it
 * again. A picked file passes from the dialog to apply_infra_config, which changes the shared
 * state and then announces the update, opens the start page and announces the profile. State is
 * read and written through closures handed to the shared object, while UI events and tab work
 * happen outside them. The file chooser and the storage grant are process-wide hooks that can be
 * replaced.
 */
#include "infra/config_import.h"

#include <QFileInfo>
#include <qcoro/qcorofuture.h>

#include "core/locked.h"
#include "core/url.h"
#include "host/app_host.h"
#include "host/runtime.h"
#include "host/window.h"
#include "infra/file_dialog.h"
#include "infra/infra_files.h"
#include "infra/infra_state.h"
#include "infra/profile.h"
#include "infra/session_task.h"
#include "infra/sign_out.h"
#include "kernel/app_state.h"
#include "kernel/events.h"
#include "settings/settings_apply.h"
#include "tabs/tab_engine.h"

namespace velok::infra {

namespace {

core::Locked<std::function<void(host::AppHost &, const std::string &)>> &storage_grant()
{
    // Empty until set_storage_grant is called; grant_page_storage does nothing until then.
    static core::Locked<std::function<void(host::AppHost &, const std::string &)>> grant;
    return grant;
}

// The open dialog for a configuration file.
QCoro::Task<std::optional<QUrl>> file_dialog(host::AppHost &app)
{
    auto &state = app.state<kernel::AppState>();
    FileDialogRequest request;
    request.title
        = settings::localize(state, QStringLiteral("Выберите файл конфигурации инфраструктуры"));
    // The ";;" separates two filters in Qt's notation: configuration files first, then all files.
    request.filters = settings::localize(state, QStringLiteral("Конфиг"))
        + QStringLiteral(" (*.json *.txt);;")
        + settings::localize(state, QStringLiteral("Все файлы")) + QStringLiteral(" (*)");
    auto chosen = run_file_dialog(app, request);
    co_return co_await chosen;
}

core::Locked<ConfigFileChooser> &config_chooser()
{
    static core::Locked<ConfigFileChooser> c { ConfigFileChooser(file_dialog) };
    return c;
}

json failed(std::string error)
{
    return { { "ok", false }, { "error", std::move(error) } };
}

} // namespace

void set_storage_grant(std::function<void(host::AppHost &, const std::string &)> grant)
{
    storage_grant().set(std::move(grant));
}

void set_config_file_chooser(ConfigFileChooser c)
{
    // An empty function brings the built-in dialog back, so the chooser can always be called.
    config_chooser().set(c ? std::move(c) : ConfigFileChooser(file_dialog));
}

void grant_page_storage(host::AppHost &app)
{
    if (auto grant = storage_grant().get())
        grant(app, configured_host(app));
}

QCoro::Task<void> emit_infra_update(host::AppHost &app)
{
    auto shared = infra_shared(app);
    // Reports the state as it is at this moment, so a caller has to finish its write before
    // announcing.
    const json status = shared->read([](const InfraState &s) { return infra_status_json(s); });
    kernel::emit_to_ui("infra:update", status);
    grant_page_storage(app);
    wake_session_task(app);
    // The tab views' request marking reads the configuration on every request, so the tabs
    // that exist need nothing more to follow the change.
    co_return;
}

QCoro::Task<json> apply_infra_config(host::AppHost &app, QString path)
{
    auto shared = infra_shared(app);
    // The import runs inside the write, and a failure returns before anything is announced or
    // opened.
    const core::Result<void> imported
        = shared->write([&path](InfraState &s) { return import_infra_config(s, path); });
    if (!imported)
        co_return failed(imported.error());
    // The update comes before the start page because it also grants page storage for the newly
    // configured host, which should be in place when the page opens.
    auto announced = emit_infra_update(app);
    co_await announced;
    auto start = open_start_page(app);
    co_await start;
    auto profile = emit_infra_profile(app);
    co_await profile;
    co_return json { { "ok", true }, { "host", configured_host(app) } };
}

QCoro::Task<json> pick_infra_config(host::AppHost &app)
{
    auto &cover = app.state<kernel::AppState>().view_cover;
    cover.hold_native();
    auto ask = config_chooser().get()(app);
    const std::optional<QUrl> file = co_await ask;
    // Released right after the answer and ahead of the early returns, so cancelling or picking a
    // non-local address also ends the hold.
    cover.release_native();
    // Cancelling has its own form, with `canceled` and no `error`, so the page can tell it from a
    // failed import.
    if (!file)
        co_return json { { "ok", false }, { "canceled", true } };
    if (!file->isLocalFile())
        co_return failed(
            "Не удалось прочитать конфиг: " + file->toString().toStdString() + " is not a file");
    auto applied = apply_infra_config(app, file->toLocalFile());
    co_return co_await applied;
}

QCoro::Task<void> open_start_page(host::AppHost &app)
{
    auto shared = infra_shared(app);
    const auto start = shared->read([](const InfraState &s) { return infra_start_url(s); });
    // Having no start address, or one that does not parse, is not an error: nothing opens and the
    // caller continues.
    if (!start)
        co_return;
    auto url = core::Url::parse(*start);
    if (!url)
        co_return;
    host::AppHost *a = &app;
    auto opened = host::on_main([a, u = *url] { (void)tabs::tab_ops(*a).open_in_tab(u); });
    co_await opened;
}

QCoro::Task<core::Result<std::optional<uint32_t>>> open_infra_service(
    host::AppHost &app, QString id)
{
    auto shared = infra_shared(app);
    const auto address = shared->read(
        [&id](const InfraState &s) { return infra_service_url(s, id.toStdString()); });
    // An unknown service and an unparsable address both give success without a tab id; only a tab
    // that fails to open is reported as an error.
    if (!address)
        co_return std::optional<uint32_t>();
    auto url = core::Url::parse(*address);
    if (!url)
        co_return std::optional<uint32_t>();
    host::AppHost *a = &app;
    auto opened = host::on_main([a, u = *url] { return tabs::tab_ops(*a).open_in_tab(u); });
    const core::Result<tabs::TabId> tab = co_await opened;
    if (!tab)
        co_return core::fail(tab.error());
    co_return std::optional<uint32_t>(*tab);
}

QCoro::Task<void> forget_infra(host::AppHost &app)
{
    // Signing out comes first, while the configuration is still in the state; the deletion
    // follows, and only then do the UI and the session task hear of the change.
    auto signed_out = sign_out(app);
    co_await signed_out;
    infra_shared(app)->write([](InfraState &s) {
        delete_infra_config(s);
        return 0;
    });
    auto announced = emit_infra_update(app);
    co_await announced;
    auto profile = emit_infra_profile(app);
    co_await profile;
}

} // namespace velok::infra
