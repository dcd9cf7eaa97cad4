#pragma once

#include <QString>
#include <qcoro/qcorotask.h>

#include "core/json.h"
#include "core/result.h"

namespace velok::host {
class AppHost;
class WebView;
} // namespace velok::host

namespace velok::infra {

// The look of the infrastructure's own web application: cookies of its domain, a record in the
// page storage that the program writes into each of its pages' storage, and, on request, the
// browser's own appearance.

// Replaces the look cookies named in `values` (an object) for the configured host and writes
// "look.log"; `values` of another kind writes nothing. Fails only without a configuration.
QCoro::Task<core::Result<void>> set_look_cookies(host::AppHost &app, json values);
// The look cookies of the configured host, decoded; an empty object without one.
QCoro::Task<json> read_look_cookies(host::AppHost &app);

// The stored look, or null when none (or not JSON) is stored.
json stored_platform_look(host::AppHost &app);
// Merges the patch into the stored look with a new stamp, stores it (read, merge and write under
// one hold of the page storage's lock, so that concurrent saves lose nothing), then runs it in
// every open infrastructure tab.
QCoro::Task<void> apply_account_look(host::AppHost &app, json patch);
// Runs the stored look in one web view, reloading it once when its look differs. Main thread.
void apply_look_in_webview(host::AppHost &app, host::WebView *view);
// The init script of a new tab view, or empty without a stored look or a configuration.
QString look_init_script(host::AppHost &app);

// Applies a settings patch to the browser's own appearance and tells "ui" ("ui:look").
QCoro::Task<json> account_app_look(host::AppHost &app, json patch);

} // namespace velok::infra
