#pragma once

#include <QString>
#include <QUrl>
#include <qcoro/qcorotask.h>

#include <functional>
#include <optional>
#include <string>

#include "core/json.h"
#include "core/result.h"

namespace velok::host {
class AppHost;
}

namespace velok::infra {

// The account window "account" and what its page asks of the native side.

// The UI's init script (appearance, private mode), which the shell provides.
void set_account_ui_script(std::function<QString(host::AppHost &)> script);

// Creates the window hidden at the section (shown by the page's `account_ready` or after
// 1.2 s), or switches an open one to the section and brings it forward. Main thread.
core::Result<void> open_account_window(host::AppHost &app, const std::string &section);
// Shows and focuses the window of a web view label. Main thread.
void show_account_window(host::AppHost &app, const QString &label);

// {host, configured, profile, mail, cookies, pgp, diag, steps}; each gathering step is cut off
// after 8 s.
QCoro::Task<json> account_context(host::AppHost &app);
QCoro::Task<json> account_context(host::AppHost &app, std::chrono::milliseconds step_limit);

// Opens an address of the infrastructure (none: the start page) in a tab.
QCoro::Task<core::Result<void>> account_open_url(
    host::AppHost &app, std::optional<std::string> url);

// The save dialog: the chosen location, none when cancelled. Tests put their own.
using SaveFileChooser = std::function<QCoro::Task<std::optional<QUrl>>(
    host::AppHost &app, QString window_label, QString name)>;
void set_save_file_chooser(SaveFileChooser chooser);
// Saves the text to a file the user picks: its path, or "" when cancelled.
QCoro::Task<core::Result<std::string>> account_save_text(
    host::AppHost &app, QString caller_label, QString name, std::string text);

} // namespace velok::infra
