#include "tabs/open_policy.h"

#include <QWebEngineNewWindowRequest>
#include <QWebEngineSettings>

#include <mutex>
#include <set>

#include "host/app_host.h"
#include "host/runtime.h"
#include "host/script.h"
#include "host/webview.h"
#include "kernel/script_result.h"
#include "kernel/wakeup.h"
#include "tabs/log.h"
#include "tabs/open_rules.h"
#include "tabs/tab_engine.h"

// GCC 12 can destroy the temporaries of a co_await expression twice, so every awaited task is
// made in a statement of its own first.

namespace velok::tabs {

namespace {

std::mutex g_mutex;
std::set<TabId> g_checking;

bool begin_check(TabId id)
{
    std::lock_guard g(g_mutex);
    return g_checking.insert(id).second;
}

void end_check(TabId id)
{
    std::lock_guard g(g_mutex);
    g_checking.erase(id);
}

// Runs in the command bridge's world, where the page cannot stand in for the engine's own
// objects. A window the engine lets through spends the activation; the program drops it.
QString spend_script()
{
    return QStringLiteral("(() => { const a = navigator.userActivation;"
                          " if (!a || !a.isActive) return false;"
                          " window.open(%1, '_blank', 'noopener'); return !a.isActive; })()")
        .arg(QString::fromStdString(json(k_activation_spent_url).dump()));
}

} // namespace

void watch_new_windows(host::AppHost &app, TabId id, host::WebView *view)
{
    // Without this the engine opens every window a script asks for.
    view->page()->settings()->setAttribute(QWebEngineSettings::JavascriptCanOpenWindows, false);
    host::AppHost *a = &app;
    QObject::connect(view->page(), &QWebEnginePage::newWindowRequested, view,
        [a, id](QWebEngineNewWindowRequest &request) {
            // No window of the engine's own: the page gets a tab after its own.
            const QUrl url = request.requestedUrl();
            if (!request.isUserInitiated() || !new_window_allowed(url))
                return;
            const QString text = url.toString(QUrl::FullyEncoded);
            host::post_to_main([a, id, text] {
                auto r = tab_ops_of_tab(*a, id).create_tab(text, true, id);
                if (!r)
                    qCWarning(lcTabs).noquote()
                        << "new window:" << QString::fromStdString(r.error());
            });
        });
}

QCoro::Task<bool> take_user_activation(host::AppHost &app, TabId id)
{
    if (!begin_check(id))
        co_return false;
    kernel::Wakeup wakeup;
    auto slot = std::make_shared<kernel::ScriptResultSlot>();
    QFuture<kernel::ScriptResult> receiver = slot->receiver();
    // Runs where the slot finishes (here at once when it already has).
    receiver.then(QtFuture::Launch::Sync,
        [link = wakeup.link()](const QFuture<kernel::ScriptResult> &) { link->notify(); });
    auto start = host::on_main([&app, id, slot = std::move(slot)]() mutable {
        ViewHandle handle;
        {
            auto t = tabs_of_tab(app, id).table.lock();
            if (auto it = t->tabs.find(id); it != t->tabs.end())
                handle = it->second.webview;
        }
        host::WebView *view = engine_view(handle);
        if (!view)
            return false;
        // The callback owns the slot: when the host drops it unrun, the channel closes.
        host::run_script(view, spend_script(), view->bridge_world(),
            [slot = std::move(slot)](core::Result<json> result) {
                kernel::deliver_script_result(*slot,
                    result ? kernel::ScriptResult { true, QString::fromStdString(result->dump()) }
                           : kernel::ScriptResult { false, QString() });
            });
        return true;
    });
    const bool started = co_await start;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (started && !receiver.isFinished()) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            break;
        auto answer = wakeup.wait(left);
        co_await answer;
    }
    end_check(id);
    const std::optional<kernel::ScriptResult> result
        = receiver.isFinished() ? kernel::take_script_result(receiver) : std::nullopt;
    co_return result && result->ok && result->text == QLatin1String("true");
}

} // namespace velok::tabs
