#include "support/page_script.h"

#include <QPointer>
#include <QRandomGenerator>

#include <memory>
#include <optional>
#include <string>

#include "host/script.h"
#include "host/webview.h"
#include "support/temp_folder.h"

namespace velok::test {

json await_page(host::WebView *view, const QString &expr, int world, int timeout_ms)
{
    // The view may close while its answer is awaited (a popup that an item closes): it is
    // asked nothing more once it is gone.
    const QPointer<host::WebView> live(view);
    const quint32 w = world < 0 ? view->bridge_world() : quint32(world);
    // The document that runs the expression is marked: one that a load replaces before the
    // answer (a view still on its first, empty page) answers as gone instead of never.
    const QString mark = QString::number(QRandomGenerator::global()->generate64(), 36);
    const QString start
        = QStringLiteral("window.__out = undefined; window.__outMark = '%2';"
                         " Promise.resolve().then(() => (%1)).then("
                         "(v) => { window.__out = { ok: v === undefined ? null : v }; },"
                         "(e) => { window.__out = { err: String(e) }; }); 0")
              .arg(expr, mark);
    // Script answers are held by shared slots: one that comes after its wait gave up must not
    // write into a finished frame.
    auto started = std::make_shared<std::optional<core::Result<json>>>();
    host::run_script(view, start, w, [started](core::Result<json> r) { *started = std::move(r); });
    wait_until([&] { return started->has_value(); });
    if (!*started || !(*started)->ok())
        return json { { "err", *started ? (*started)->error() : "script did not start" } };
    json out;
    wait_until(
        [&] {
            if (!live) {
                out = json { { "err", "the web view is gone" } };
                return true;
            }
            auto r = std::make_shared<std::optional<core::Result<json>>>();
            host::run_script(live.data(),
                QStringLiteral("window.__outMark !== '%1' ? { err: 'the page was replaced' }"
                               " : window.__out === undefined ? null : window.__out")
                    .arg(mark),
                w, [r](core::Result<json> x) { *r = std::move(x); });
            wait_until([&] { return r->has_value(); }, 2000);
            if (*r && (*r)->ok() && !(**r)->is_null()) {
                out = ***r;
                return true;
            }
            return false;
        },
        timeout_ms);
    if (out.is_null())
        return json { { "err", "no answer within " + std::to_string(timeout_ms) + " ms" } };
    return out;
}

} // namespace velok::test
