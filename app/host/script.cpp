#include "host/script.h"

#include <QPointer>
#include <QRandomGenerator>
#include <QVariant>

#include <cmath>

#include "host/webview.h"

namespace velok::host {

namespace {

using Done = std::function<void(core::Result<json>)>;

// The script is evaluated as a program of its own, so a syntax error is caught and reported
// with the parser's message. A thrown error arrives as a marked answer, never as a value.
QString wrap_in_eval(const QString &source)
{
    const QString literal = QString::fromStdString(json(source.toStdString()).dump());
    return QStringLiteral("(function(){try{var v=(0,eval)(") + literal
        + QStringLiteral(
            ");return v===undefined?{ok:true}:{ok:true,value:v};}catch(e){"
            "if(e instanceof EvalError)return{ok:false,blocked:true};"
            "return{ok:false,error:String(e&&e.message!==undefined?e.message:e)};}})()");
}

// Pages may forbid eval() by their content security policy; there the source runs as it is,
// inside a try statement, whose completion value is its block's. A caught error becomes an
// object under a key of this run only, and a flag set in `finally` tells a script that never
// ran (a syntax error).
struct InPlace
{
    QString text;
    QString error_key;
    QString ran_key;
};

InPlace wrap_in_place(const QString &source)
{
    const QString nonce = QString::number(QRandomGenerator::global()->generate64(), 36);
    InPlace w;
    w.error_key = QStringLiteral("__velokError_") + nonce;
    w.ran_key = QStringLiteral("__velokRan_") + nonce;
    w.text = QStringLiteral("try { try {\n") + source
        + QStringLiteral(
            "\n} catch (e) { ({ %1: (() => { try { return (e && e.message !== "
            "undefined) ? String(e.message) : String(e); } catch (_) { return 'error'; "
            "} })() }) } } finally { window.%2 = true; }")
              .arg(w.error_key, w.ran_key);
    return w;
}

// The page that still answers for the view, or none while it is torn down or gone.
QWebEnginePage *page_of(const QPointer<WebView> &view)
{
    return view ? view->live_page() : nullptr;
}

void run_in_place(QPointer<WebView> view, const QString &source, quint32 world, Done done)
{
    QWebEnginePage *page = page_of(view);
    if (!page)
        return;
    const InPlace w = wrap_in_place(source);
    page->runJavaScript(
        w.text, world, [view, w, world, done = std::move(done)](const QVariant &result) mutable {
            if (!page_of(view))
                return;
            const QVariantMap map = result.toMap();
            if (result.typeId() == QMetaType::QVariantMap && map.contains(w.error_key)) {
                done(core::fail(map.value(w.error_key).toString().toStdString()));
                return;
            }
            json value = script_value(result);
            const QString check = QStringLiteral(
                "(() => { const r = window.%1 === true; delete window.%1; return r; })()")
                                      .arg(w.ran_key);
            page_of(view)->runJavaScript(check, world,
                [view, value = std::move(value), done = std::move(done)](const QVariant &ran) {
                    if (!view)
                        return;
                    if (!ran.toBool())
                        done(core::fail("the script could not be parsed"));
                    else
                        done(value);
                });
        });
}

} // namespace

json script_value(const QVariant &v)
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
            a.push_back(script_value(item));
        return a;
    }
    case QMetaType::QVariantMap: {
        json o = json::object();
        const QVariantMap m = v.toMap();
        for (auto it = m.begin(); it != m.end(); ++it)
            o[it.key().toStdString()] = script_value(it.value());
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

void run_script(WebView *view, const QString &source, quint32 world, Done done)
{
    if (!view || !view->live_page())
        return;
    QPointer<WebView> guard(view);
    view->live_page()->runJavaScript(wrap_in_eval(source), world,
        [guard, source, world, done = std::move(done)](const QVariant &result) mutable {
            if (!page_of(guard))
                return;
            // No answer object: the evaluation was dropped (the page went away under it).
            if (result.typeId() != QMetaType::QVariantMap)
                return;
            const json reply = script_value(result);
            if (reply.value("blocked", false)) {
                run_in_place(guard, source, world, std::move(done));
                return;
            }
            if (!reply.value("ok", false)) {
                const json error = reply.value("error", json());
                done(core::fail(error.is_string() ? error.get<std::string>() : "Script failed"));
                return;
            }
            done(reply.value("value", json()));
        });
}

} // namespace velok::host
