#include <QMetaObject>
#include <QWebEngineScript>
#include <qcoro/qcorosignal.h>
#include <qcoro/qcorotimer.h>

#include "host/runtime.h"
#include "host/script.h"
#include "kernel/script_result.h"
#include "kernel/wakeup.h"
#include "tabs/page_guard.h"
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
    // A page that waits for its user's answer runs no script until then: the call ends at
    // once, and so does one under way when the page begins to wait.
    const kernel::ScriptResult waits { false, QString::fromUtf8(k_page_waits_for_user) };
    GuardedPage *guarded = GuardedPage::of(w->page());
    if (guarded && guarded->held()) {
        kernel::deliver_script_result(*slot, waits);
        return true;
    }
    auto asked = std::make_shared<QMetaObject::Connection>();
    if (guarded)
        *asked = QObject::connect(guarded, &GuardedPage::question_asked, guarded,
            [guarded, weak = std::weak_ptr<kernel::ScriptResultSlot>(slot), waits] {
                if (auto s = weak.lock(); s && guarded->held())
                    kernel::deliver_script_result(*s, waits);
            });
    // The callback owns the slot: when the host drops it unrun, the channel closes.
    host::run_script(w, script, QWebEngineScript::MainWorld,
        [slot = std::move(slot), asked](core::Result<json> result) {
            QObject::disconnect(*asked);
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

QCoro::Task<bool> page_waits_for_user(ViewHandle view)
{
    auto check = host::on_main([view] {
        host::WebView *w = engine_view(view);
        GuardedPage *guarded = w ? GuardedPage::of(w->page()) : nullptr;
        return guarded && guarded->asking();
    });
    co_return co_await check;
}

namespace {

// Waits while a load the program started in the tab has not begun: the page may first be asked
// whether it may be left, and then the load waits for the user's answer.
QCoro::Task<void> wait_load_start(ViewHandle view, std::optional<Clock::time_point> deadline)
{
    kernel::Wakeup wakeup;
    auto connections = std::make_shared<std::vector<QMetaObject::Connection>>();
    // Whether the load is still to begin; the first look connects the page's signals.
    const auto starting = [view, connections, link = wakeup.link()] {
        host::WebView *w = engine_view(view);
        GuardedPage *guarded = w ? GuardedPage::of(w->page()) : nullptr;
        if (!guarded || !guarded->load_starting() || guarded->asking())
            return false;
        if (connections->empty()) {
            const auto wake = [link] { link->notify(); };
            connections->push_back(
                QObject::connect(guarded, &GuardedPage::load_settled, guarded, wake));
            connections->push_back(
                QObject::connect(guarded, &GuardedPage::question_asked, guarded, wake));
        }
        return true;
    };
    auto first = host::on_main(starting);
    bool waiting = co_await first;
    while (waiting) {
        const auto left = time_left(deadline);
        if (left && left->count() == 0)
            break;
        auto change = wakeup.wait(left);
        co_await change;
        auto again = host::on_main(starting);
        waiting = co_await again;
    }
    auto done = host::on_main([connections] {
        for (const auto &c : *connections)
            QObject::disconnect(c);
    });
    co_await done;
}

} // namespace

QCoro::Task<void> wait_tab_load(host::AppHost &app, TabId id, std::chrono::milliseconds timeout)
{
    auto watch_lookup = host::on_main([&app, id] {
        auto t = tabs_of_tab(app, id).table.lock();
        auto it = t->tabs.find(id);
        return it == t->tabs.end()
            ? std::pair(LoadWatch(), ViewHandle())
            : std::pair(LoadWatch(it->second.load_signal.state()), it->second.webview);
    });
    const auto [watch, view] = co_await watch_lookup;
    if (!watch.valid())
        co_return;
    std::optional<Clock::time_point> deadline;
    if (timeout < k_no_limit)
        deadline = Clock::now() + timeout;
    auto load_start = wait_load_start(view, deadline);
    co_await load_start;
    // A load asked for just before the call starts within this pause; the cell keeps its value.
    auto settle = QCoro::sleepFor(std::chrono::milliseconds(150));
    co_await settle;
    auto load_end = wait_watch(watch, deadline, true);
    co_await load_end;
    auto linger = QCoro::sleepFor(std::chrono::milliseconds(300));
    co_await linger;
}

} // namespace velok::tabs
