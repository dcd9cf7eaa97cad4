#include "host/script.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonValue>
#include <QPointer>
#include <QRandomGenerator>
#include <QVariant>

#include "host/webview.h"

namespace velok::host {

namespace {

// Pages may forbid eval() by their content security policy, so the source is wrapped as it
// is: the completion value of a try statement is its block's, and a caught error becomes a
// marked object. A flag set in `finally` tells a script that never ran (a syntax error).
struct Wrapped
{
    QString text;
    QString error_key;
    QString ran_key;
};

Wrapped wrap(const QString &source)
{
    const QString nonce = QString::number(QRandomGenerator::global()->generate64(), 36);
    Wrapped w;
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

json to_json(const QVariant &v)
{
    const QJsonValue value = QJsonValue::fromVariant(v);
    if (value.isUndefined() || value.isNull())
        return json();
    const QByteArray text = QJsonDocument(QJsonArray { value }).toJson(QJsonDocument::Compact);
    const json arr = json::parse(text.toStdString(), nullptr, false);
    return arr.is_array() && !arr.empty() ? arr[0] : json();
}

} // namespace

QString wrap_script(const QString &source)
{
    return wrap(source).text;
}

void run_script(WebView *view, const QString &source, quint32 world,
    std::function<void(core::Result<json>)> done)
{
    if (!view)
        return;
    QPointer<WebView> guard(view);
    const Wrapped w = wrap(source);
    view->page()->runJavaScript(
        w.text, world, [guard, w, world, done = std::move(done)](const QVariant &result) mutable {
            if (!guard || !guard->live_page())
                return;
            const QVariantMap map = result.toMap();
            if (result.typeId() == QMetaType::QVariantMap && map.contains(w.error_key)) {
                done(core::fail(map.value(w.error_key).toString().toStdString()));
                return;
            }
            json value = to_json(result);
            const QString check = QStringLiteral(
                "(() => { const r = window.%1 === true; delete window.%1; return r; })()")
                                      .arg(w.ran_key);
            QWebEnginePage *page = guard ? guard->live_page() : nullptr;
            if (!page)
                return;
            page->runJavaScript(check, world,
                [guard, value = std::move(value), done = std::move(done)](const QVariant &ran) {
                    if (!guard)
                        return;
                    if (!ran.toBool())
                        done(core::fail("the script could not be parsed"));
                    else
                        done(value);
                });
        });
}

} // namespace velok::host
