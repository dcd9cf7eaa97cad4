#pragma once

#include <QPointer>
#include <QString>
#include <qcoro/qcorotask.h>

#include <chrono>
#include <optional>

#include "core/json.h"
#include "core/result.h"
#include "host/webview.h"
#include "tabs/tab_table.h"

namespace velok::host {
class AppHost;
}

namespace velok::tabs {

// A tab's engine view; the pointer clears itself when the view is gone.
class EngineTabView : public TabView
{
public:
    explicit EngineTabView(host::WebView *view)
        : m_view(view)
    { }
    host::WebView *get() const { return m_view.data(); }

private:
    QPointer<host::WebView> m_view;
};

host::WebView *engine_view(const ViewHandle &handle);

// The subsystem's state of this run and its operations over the engine host. Main thread.
Tabs &tabs_state(host::AppHost &app);
TabOps tab_ops(host::AppHost &app);

// The program's own pages, until the address-bar rules bring their query.
QString newtab_url(host::AppHost &app);
QString home_url(host::AppHost &app);
bool is_app_page(host::AppHost &app, const QString &url, std::string_view path);

// The active tab's view, or none.
ViewHandle active_tab_webview(host::AppHost &app);

// The init scripts of a tab view, in their fixed order, for the subsystems present.
QStringList tab_init_scripts(host::AppHost &app);

// Runs a script in a tab's page (any thread but main); its completion value as JSON, or one
// message. A timeout of none waits without limit.
QCoro::Task<core::Result<json>> eval_in_tab(
    ViewHandle view, QString script, std::optional<std::chrono::milliseconds> timeout);

// Waits until the cell closes, the deadline passes, or: the cell holds false (`until_idle`), or
// a value was published since the watch started.
QCoro::Task<void> wait_watch(LoadWatch watch,
    std::optional<std::chrono::steady_clock::time_point> deadline, bool until_idle);

// Waits until the tab's page has finished loading (or the timeout passed, or the tab closed).
QCoro::Task<void> wait_tab_load(host::AppHost &app, TabId id, std::chrono::milliseconds timeout);

} // namespace velok::tabs
