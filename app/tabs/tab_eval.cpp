#include <QMetaObject>
#include <QVariant>
#include <QWebEnginePage>
#include <QWebEngineScript>
#include <qcoro/qcorosignal.h>
#include <qcoro/qcorotimer.h>

#include <cmath>

#include "host/runtime.h"
#include "kernel/app_state.h"
#include "tabs/script_result.h"
#include "tabs/tab_engine.h"
#include "tabs/wakeup.h"

// GCC 12 can destroy the temporaries of a co_await expression twice, so every awaited task is
// made in a statement of its own first.

namespace velok::tabs {

void Wakeup::Link::ping()
{
    std::lock_guard g(mutex);
    if (target)
        QMetaObject::invokeMethod(target, &Wakeup::pinged, Qt::QueuedConnection);
}

Wakeup::Wakeup()
    : m_link(std::make_shared<Link>())
{
    m_link->target = this;
}

Wakeup::~Wakeup()
{
    std::lock_guard g(m_link->mutex);
    m_link->target = nullptr;
}

QCoro::Task<bool> Wakeup::wait(std::optional<std::chrono::milliseconds> timeout)
{
    auto await1 = qCoro(this, &Wakeup::pinged, timeout.value_or(std::chrono::milliseconds(-1)));
    auto r = co_await await1;
    co_return r.has_value();
}

namespace {

using Clock = std::chrono::steady_clock;

// Longer waits count as waits without a limit.
constexpr auto k_no_limit = std::chrono::hours(24 * 365 * 100);

// Qt hands the completion value over as a variant; this is its JSON form.
json variant_to_json(const QVariant &v)
{
    switch (v.typeId()) {
    case QMetaType::UnknownType:
    case QMetaType::Nullptr:
        return nullptr;
    case QMetaType::Bool:
        return v.toBool();
    case QMetaType::QString:
        return v.toString().toStdString();
    case QMetaType::QVariantList: {
        json a = json::array();
        for (const QVariant &item : v.toList())
            a.push_back(variant_to_json(item));
        return a;
    }
    case QMetaType::QVariantMap: {
        json o = json::object();
        const QVariantMap m = v.toMap();
        for (auto it = m.begin(); it != m.end(); ++it)
            o[it.key().toStdString()] = variant_to_json(it.value());
        return o;
    }
    default:
        break;
    }
    bool ok = false;
    const double d = v.toDouble(&ok);
    if (!ok)
        return nullptr;
    // Whole numbers come back as integers, as the page wrote them.
    if (std::isfinite(d) && d == std::floor(d) && std::abs(d) < 9007199254740992.0)
        return std::int64_t(d);
    return d;
}

// Every script runs inside a try/catch, so that a thrown error arrives as an error and an
// empty answer means the page went away. Strict pages that forbid eval get the script as it
// is (a throw then reads as no result).
QString wrap_script(const QString &script)
{
    const QString literal = QString::fromStdString(json(script.toStdString()).dump());
    return QStringLiteral("(function(){try{var v=(0,eval)(") + literal
        + QStringLiteral(
            ");return v===undefined?{ok:true}:{ok:true,value:v};}catch(e){"
            "if(e instanceof EvalError)return{ok:false,blocked:true};"
            "return{ok:false,error:String(e&&e.message!==undefined?e.message:e)};}})()");
}

struct EvalSlot
{
    std::mutex mutex;
    bool done = false;
    QVariant value; // invalid: the evaluation was dropped
    std::shared_ptr<Wakeup::Link> wake;

    void deliver(const QVariant &v)
    {
        {
            std::lock_guard g(mutex);
            if (done)
                return;
            done = true;
            value = v;
        }
        wake->ping();
    }
    std::optional<QVariant> answer()
    {
        std::lock_guard g(mutex);
        return done ? std::optional<QVariant>(value) : std::nullopt;
    }
};

bool start_eval(const ViewHandle &view, const QString &source, std::shared_ptr<EvalSlot> slot)
{
    host::WebView *w = engine_view(view);
    if (!w)
        return false;
    w->page()->runJavaScript(source, QWebEngineScript::MainWorld,
        [slot](const QVariant &result) { slot->deliver(result); });
    return true;
}

std::optional<std::chrono::milliseconds> time_left(std::optional<Clock::time_point> deadline)
{
    if (!deadline)
        return std::nullopt;
    const auto now = Clock::now();
    if (now >= *deadline)
        return std::chrono::milliseconds(0);
    return std::chrono::ceil<std::chrono::milliseconds>(*deadline - now);
}

QCoro::Task<std::optional<QVariant>> run_once(
    ViewHandle view, QString source, std::optional<Clock::time_point> deadline, bool *started)
{
    Wakeup wakeup;
    auto slot = std::make_shared<EvalSlot>();
    slot->wake = wakeup.link();
    auto await2 = host::on_main([view, source, slot] { return start_eval(view, source, slot); });
    *started = co_await await2;
    if (!*started)
        co_return std::nullopt;
    for (;;) {
        std::optional<QVariant> answer = slot->answer();
        if (answer)
            co_return answer;
        const auto left = time_left(deadline);
        if (left && left->count() == 0)
            co_return std::nullopt;
        auto await3 = wakeup.wait(left);
        co_await await3;
    }
}

} // namespace

QCoro::Task<core::Result<json>> eval_in_tab(
    ViewHandle view, QString script, std::optional<std::chrono::milliseconds> timeout)
{
    std::optional<Clock::time_point> deadline;
    if (timeout && *timeout < k_no_limit)
        deadline = Clock::now() + *timeout;
    bool started = false;
    auto await4 = run_once(view, wrap_script(script), deadline, &started);
    auto answer = co_await await4;
    if (!started)
        co_return core::fail("the web view is gone");
    if (!answer)
        co_return core::fail("Страница не ответила (таймаут)");
    if (!answer->isValid())
        co_return core::fail("Скрипт на странице не завершился");
    json reply = variant_to_json(*answer);
    if (reply.value("blocked", false)) {
        auto await5 = run_once(view, script, deadline, &started);
        answer = co_await await5;
        if (!started)
            co_return core::fail("the web view is gone");
        if (!answer)
            co_return core::fail("Страница не ответила (таймаут)");
        reply = json { { "ok", true }, { "value", variant_to_json(*answer) } };
    }
    if (!reply.is_object() || !reply.value("ok", false)) {
        const json error = reply.is_object() ? reply.value("error", json()) : json();
        co_return core::fail(error.is_string() ? error.get<std::string>() : "Script failed");
    }
    co_return parse_script_result(QString::fromStdString(reply.value("value", json()).dump()));
}

QCoro::Task<void> wait_watch(
    LoadWatch watch, std::optional<std::chrono::steady_clock::time_point> deadline, bool until_idle)
{
    Wakeup wakeup;
    std::shared_ptr<Wakeup::Link> link = wakeup.link();
    const std::uint64_t listener = watch.listen([link] { link->ping(); });
    while (!watch.closed() && (until_idle ? watch.value() : !watch.changed())) {
        const auto left = time_left(deadline);
        if (left && left->count() == 0)
            break;
        auto await6 = wakeup.wait(left);
        co_await await6;
    }
    watch.unlisten(listener);
}

QCoro::Task<void> wait_tab_load(host::AppHost &app, TabId id, std::chrono::milliseconds timeout)
{
    auto await7 = host::on_main([&app, id] {
        auto t = tabs_state(app).table.lock();
        auto it = t->tabs.find(id);
        return it == t->tabs.end() ? LoadWatch() : LoadWatch(it->second.load_signal.state());
    });
    LoadWatch watch = co_await await7;
    if (!watch.valid())
        co_return;
    // A load asked for just before the call starts within this pause; the cell keeps its value.
    auto await8 = QCoro::sleepFor(std::chrono::milliseconds(150));
    co_await await8;
    std::optional<Clock::time_point> deadline;
    if (timeout < k_no_limit)
        deadline = Clock::now() + timeout;
    auto await9 = wait_watch(watch, deadline, true);
    co_await await9;
    auto await10 = QCoro::sleepFor(std::chrono::milliseconds(300));
    co_await await10;
}

} // namespace velok::tabs
