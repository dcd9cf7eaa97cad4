#include "kernel/popup.h"

#include <QApplication>
#include <QLoggingCategory>
#include <QPointer>
#include <QTimer>
#include <qcoro/qcorotimer.h>

#include <cmath>

#include "host/app_host.h"
#include "host/runtime.h"
#include "host/scheme.h"
#include "host/script.h"
#include "host/window.h"
#include "kernel/app_state.h"
#include "kernel/events.h"
#include "kernel/popup_state.h"

namespace velok::kernel {

namespace {

PopupState &popup_state(host::AppHost &app)
{
    return *app.state<AppState>().popup;
}

// Qt places widgets on whole logical pixels.
void place_view(host::WebView *view, const PopupRect &r)
{
    view->move(int(std::lround(r.x)), int(std::lround(r.y)));
    view->resize(std::max(int(std::lround(r.width)), 1), std::max(int(std::lround(r.height)), 1));
}

// The engine's page inside a child view does not always learn that it has the focus (it is
// focused while still the loading placeholder), and then never sees the focus go. The program
// follows the widget focus itself: when it leaves the popup, for another widget or another
// application, the popup page hears a blur, and its own rules decide whether it closes (not while
// an action runs, not in self-test mode). A blur the page also gets from the engine is harmless:
// the page closes once.
void close_on_focus_loss(host::WebView *view)
{
    QObject::connect(qApp, &QApplication::focusChanged, view, [view](QWidget *old, QWidget *now) {
        auto inside
            = [view](const QWidget *w) { return w && (w == view || view->isAncestorOf(w)); };
        if (!inside(old) || inside(now))
            return;
        host::run_script(view, QStringLiteral("window.dispatchEvent(new FocusEvent('blur'))"),
            view->bridge_world(), [](const core::Result<json> &) {});
    });
}

void close_popup_on_main(host::AppHost &app)
{
    // A run without popups (as in some tests) has none to close.
    if (!app.state<AppState>().popup)
        return;
    std::optional<QString> label;
    {
        auto open = popup_state(app).open_label.lock();
        label.swap(*open);
    }
    host::WebView *view = label ? app.webview(*label) : nullptr;
    if (!view)
        return;
    // The UI that opened it hears of it: the one of the popup's window.
    const QString window = view->host_window() ? view->host_window()->label() : QString();
    app.close_webview(*label);
    emit_to_window_ui(window, "popup:closed", nullptr);
}

core::Result<QString> open_popup_on_main(host::AppHost &app, const std::string &kind,
    const PopupRect &requested, bool up, const QString &ui_init_script, const QString &window_label)
{
    PopupState &state = popup_state(app);
    close_popup_on_main(app);

    const PopupOpening opening = plan_popup_opening(requested, up);
    state.up_anchor_y.set(opening.up_anchor_y);
    state.sized.store(false);
    const QString label = popup_label(state.generation.fetch_add(1));

    host::HostWindow *window = app.window(window_label);
    if (!window)
        return core::fail("main window is gone");
    const double max_height = popup_max_height(requested, opening.up_anchor_y, window->height());
    state.max_height.set(max_height);

    host::WebViewOptions opts;
    opts.label = label;
    opts.url = QUrl(host::app_origin() + QStringLiteral("/popup.html"));
    opts.init_scripts = { popup_init_script(kind, requested.width, max_height, ui_init_script) };
    opts.geometry = QRect(
        int(std::lround(opening.placeholder_x)), int(std::lround(opening.placeholder_y)), 1, 1);
    opts.own_origin_only = true;

    // The host passes every new web view through the shared set-up (developer tools, context
    // menu) before it loads.
    host::WebView *view = app.add_child_webview(window, opts);
    if (!view)
        return core::fail("cannot create the popup web view " + label.toStdString());
    view->raise();
    window->raise_resize_border();
    close_on_focus_loss(view);
    view->setFocus(Qt::PopupFocusReason);

    state.open_label.set(label);
    state.anchor.set(opening.anchor);
    return label;
}

void place_popup_fallback(host::AppHost &app, QString label)
{
    // The task may outlive a test's application handle, never the state it shares.
    std::shared_ptr<PopupState> shared = app.state<AppState>().popup;
    QPointer<host::AppHost> handle(&app);
    host::Runtime::instance().spawn([shared, handle, label]() -> QCoro::Task<void> {
        QTimer timer;
        timer.setSingleShot(true);
        timer.start(k_popup_fallback_ms);
        co_await timer;
        if (shared->open_label.get() != label)
            co_return;
        if (shared->sized.exchange(true))
            co_return;
        // GCC 12 destroys lambda temporaries inside a co_await twice; a named job avoids it.
        auto place = [shared, handle, label] {
            if (!handle)
                return;
            auto anchor = shared->anchor.lock();
            if (host::WebView *view = handle->webview(label))
                place_view(view, *anchor);
        };
        auto placing = host::on_main(std::move(place));
        co_await std::move(placing);
    });
}

} // namespace

QCoro::Task<core::Result<void>> open_popup(host::AppHost &app, std::string kind,
    PopupRect requested, bool up, QString ui_init_script, QString window)
{
    if (!is_popup_kind(kind))
        co_return core::fail("unknown popup " + kind);
    auto job = [&app, kind, requested, up, ui_init_script, window] {
        return open_popup_on_main(app, kind, requested, up, ui_init_script, window);
    };
    auto opening = host::on_main(std::move(job));
    core::Result<QString> opened = co_await std::move(opening);
    if (!opened)
        co_return core::fail(opened.error());
    place_popup_fallback(app, *opened);
    co_return core::Result<void> {};
}

QCoro::Task<void> resize_popup(host::AppHost &app, double height)
{
    auto job = [&app, height] {
        PopupState &state = popup_state(app);
        const std::optional<QString> label = state.open_label.get();
        if (!label)
            return;
        host::WebView *view = app.webview(*label);
        if (!view)
            return;
        auto anchor = state.anchor.lock();
        *anchor = size_popup(*anchor, height, state.up_anchor_y.get(), state.max_height.get());
        state.sized.store(true);
        place_view(view, *anchor);
    };
    auto running = host::on_main(std::move(job));
    co_await std::move(running);
}

void close_popup(host::AppHost &app)
{
    if (host::is_main_thread()) {
        close_popup_on_main(app);
        return;
    }
    host::post_to_main([&app] { close_popup_on_main(app); });
}

} // namespace velok::kernel
