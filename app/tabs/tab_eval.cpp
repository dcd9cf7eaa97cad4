#include <QMetaObject>
#include <QVariant>
#include <QWebEnginePage>
#include <qcoro/qcorosignal.h>
#include <qcoro/qcorotimer.h>

#include "host/runtime.h"
#include "shell/app_state.h"
#include "tabs/script_result.h"
#include "tabs/tab_engine.h"
#include "tabs/wakeup.h"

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
    auto r = co_await qCoro(this, &Wakeup::pinged, timeout.value_or(std::chrono::milliseconds(-1)));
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
    std::optional<QVariant> answer; // an invalid variant: the evaluation was dropped
    std::shared_ptr<Wakeup::Link> wake;

    void deliver(const QVariant &v)
    {
        {
            std::lock_guard g(mutex);
            if (answer)
                return;
            answer = v;
        }
        wake->ping();
    }
};

QCoro::Task<std::optional<QVariant>> run_once(
    ViewHandle view, QString source, std::optional<Clock::time_point> deadline, bool *started)
{
    Wakeup wakeup;
    auto slot = std::make_shared<EvalSlot>();
    slot->wake = wakeup.link();
    *started = co_await host::on_main([view, source, slot] {
        host::WebView *w = engine_view(view);
        if (!w)
            return false;
        w->page()->runJavaScript(source, QWebEngineScript::MainWorld,
            [slot](const QVariant &result) { slot->deliver(result); });
        return true;
    });
    if (!*started)
        co_return std::nullopt;
    for (;;) {
        {
            std::lock_guard g(slot->mutex);
            if (slot->answer)
                co_return slot->answer;
        }
        std::optional<std::chrono::milliseconds> left;
        if (deadline) {
            const auto now = Clock::now();
            if (now >= *deadline)
                co_return std::nullopt;
            left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - now);
        }
        co_await wakeup.wait(left);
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
    auto answer = co_await run_once(view, wrap_script(script), deadline, &started);
    if (!started)
        co_return core::fail("the web view is gone");
    if (!answer)
        co_return core::fail("Страница не ответила (таймаут)");
    if (!answer->isValid())
        co_return core::fail("Скрипт на странице не завершился");
    json reply = variant_to_json(*answer);
    if (reply.value("blocked", false)) {
        answer = co_await run_once(view, script, deadline, &started);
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

QCoro::Task<void> wait_tab_load(host::AppHost &app, TabId id, std::chrono::milliseconds timeout)
{
    LoadWatch watch = co_await host::on_main([&app, id] {
        auto t = tabs_state(app).table.lock();
        auto it = t->tabs.find(id);
        return it == t->tabs.end() ? LoadWatch() : LoadWatch(it->second.load_signal.state());
    });
    if (!watch.valid())
        co_return;
    Wakeup wakeup;
    auto link = wakeup.link();
    const auto listener = watch.listen([link] { link->ping(); });
    // A load asked for just before the call starts within this pause.
    co_await QCoro::sleepFor(std::chrono::milliseconds(150));
    std::optional<Clock::time_point> deadline;
    if (timeout < k_no_limit)
        deadline = Clock::now() + timeout;
    while (watch.value() && !watch.closed()) {
        std::optional<std::chrono::milliseconds> left;
        if (deadline) {
            const auto now = Clock::now();
            if (now >= *deadline)
                break;
            left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - now);
        }
        co_await wakeup.wait(left);
    }
    co_await QCoro::sleepFor(std::chrono::milliseconds(300));
    watch.unlisten(listener);
}

} // namespace velok::tabs
