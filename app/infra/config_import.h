#pragma once

#include <QString>
#include <QUrl>
#include <qcoro/qcorotask.h>

#include <functional>
#include <optional>

#include "core/json.h"
#include "core/result.h"

namespace velok::host {
class AppHost;
}

namespace velok::infra {

// Tells the front-end, the page storage and the session task that the configuration changed.
QCoro::Task<void> emit_infra_update(host::AppHost &app);

// Imports the file: {ok: true, host} or {ok: false, error}. On success the new state is
// announced, its start page opens in a tab and the profile is announced again.
QCoro::Task<json> apply_infra_config(host::AppHost &app, QString path);

// Asks for the file with the open dialog (the shown tab view is covered meanwhile) and imports
// it: {ok: false, canceled: true} when nothing was chosen, else as `apply_infra_config`.
QCoro::Task<json> pick_infra_config(host::AppHost &app);

// The dialog `pick_infra_config` shows; none when the user cancels. Tests put their own.
using ConfigFileChooser = std::function<QCoro::Task<std::optional<QUrl>>(host::AppHost &app)>;
void set_config_file_chooser(ConfigFileChooser chooser);

// Opens a service's address in a tab: the tab's id, none for an unknown id or while nothing is
// configured, or the tab layer's error.
QCoro::Task<core::Result<std::optional<uint32_t>>> open_infra_service(
    host::AppHost &app, QString id);

// Opens the start page in a tab while a configuration is loaded (the sign-in entry).
QCoro::Task<void> open_start_page(host::AppHost &app);

// Signs out, then removes the stored configuration and announces the unconfigured state.
QCoro::Task<void> forget_infra(host::AppHost &app);

// Lets the infrastructure's tab pages use the page storage (the services install it).
void set_storage_grant(std::function<void(host::AppHost &app, const std::string &host)> grant);
// Grants it to the host configured now (none without a configuration).
void grant_page_storage(host::AppHost &app);

} // namespace velok::infra
