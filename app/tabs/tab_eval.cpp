#include <QMetaObject>
#include <QWebEngineScript>
#include <qcoro/qcorosignal.h>
#include <qcoro/qcorotimer.h>

#include "host/runtime.h"
#include "host/script.h"
#include "kernel/script_result.h"
#include "kernel/wakeup.h"
#include "tabs/tab_engine.h"

// GCC 12 can destroy the temporaries of a co_await expression twice, so every awaited task is
// made in a statement of its own first.

namespace velok::tabs {

namespace {

using Clock = std::chrono::steady_clock;

// Longer waits count as waits without a limit.
constexpr auto k_no_limit = std::chrono::hours(24 * 365 * 100);

std::optional<std::chrono::milliseconds> time_left(std::optional<Clock::time_point> deadline)
{
    if (!deadline)
        return std::nullopt;
    const auto now = Clock::now();
    if (now >= *deadline)
        return std::chrono::milliseconds(0);
    return std::chrono::ceil<std::chrono::milliseconds>(*deadline - now);
}

// Hands the script to the host with the slot's sending end; false when the view is gone.
bool start_eval(
    const ViewHandle &view, const QString &script, std::shared_ptr<kernel::ScriptResultSlot> slot)
{
    host::WebView *w = engine_view(view);
    if (!w)
        return false;
    // The callback owns the slot: when the host drops it unrun, the channel closes.
    host::run_script(w, script, QWebEngineScript::MainWorld,
        [slot = std::move(slot)](core::Result<json> result) {
            kernel::deliver_script_result(*slot,
                result ? kernel::ScriptResult { true, QString::fromStdString(result->dump()) }
                       : kernel::ScriptResult { false, QString::fromStdString(result.error()) });
        });
    return true;
}

} // namespace

QCoro::Task<core::Result<json>> eval_in_tab(
    ViewHandle view, QString script, std::optional<std::chrono::milliseconds> timeout)
{
    std::optional<Clock::time_point> deadline;
    if (timeout && *timeout < k_no_limit)
        deadline = Clock::now() + *timeout;
    kernel::Wakeup wakeup;
    auto slot = std::make_shared<kernel::ScriptResultSlot>();
    QFuture<kernel::ScriptResult> receiver = slot->receiver();
    // Runs where the slot finishes (here at once when it already has).
    receiver.then(QtFuture::Launch::Sync,
        [link = wakeup.link()](const QFuture<kernel::ScriptResult> &) { link->notify(); });
    auto start = host::on_main([view, script, slot = std::move(slot)]() mutable {
        return start_eval(view, script, std::move(slot));
    });
    const bool started = co_await start;
    if (!started)
        co_return core::fail("the web view is gone");
    while (!receiver.isFinished()) {
        const auto left = time_left(deadline);
        if (left && left->count() == 0)
            co_return core::fail("Страница не ответила (таймаут)");
        auto answer = wakeup.wait(left);
        co_await answer;
    }
    const std::optional<kernel::ScriptResult> result = kernel::take_script_result(receiver);
    if (!result)
        co_return core::fail("Скрипт на странице не завершился");
    if (!result->ok)
        co_return core::fail(result->text.toStdString());
    co_return kernel::parse_script_result(result->text);
}

QCoro::Task<void> wait_watch(
    LoadWatch watch, std::optional<std::chrono::steady_clock::time_point> deadline, bool until_idle)
{
    kernel::Wakeup wakeup;
    std::shared_ptr<kernel::Wakeup::Link> link = wakeup.link();
    const std::uint64_t listener = watch.listen([link] { link->notify(); });
    while (!watch.closed() && (until_idle ? watch.value() : !watch.changed())) {
        const auto left = time_left(deadline);
        if (left && left->count() == 0)
            break;
        auto change = wakeup.wait(left);
        co_await change;
    }
    watch.unlisten(listener);
}

QCoro::Task<void> wait_tab_load(host::AppHost &app, TabId id, std::chrono::milliseconds timeout)
{
    auto watch_lookup = host::on_main([&app, id] {
        auto t = tabs_of_tab(app, id).table.lock();
        auto it = t->tabs.find(id);
        return it == t->tabs.end() ? LoadWatch() : LoadWatch(it->second.load_signal.state());
    });
    LoadWatch watch = co_await watch_lookup;
    if (!watch.valid())
        co_return;
    // A load asked for just before the call starts within this pause; the cell keeps its value.
    auto settle = QCoro::sleepFor(std::chrono::milliseconds(150));
    co_await settle;
    std::optional<Clock::time_point> deadline;
    if (timeout < k_no_limit)
        deadline = Clock::now() + timeout;
    auto load_end = wait_watch(watch, deadline, true);
    co_await load_end;
    auto linger = QCoro::sleepFor(std::chrono::milliseconds(300));
    co_await linger;
}

} // namespace velok::tabs
