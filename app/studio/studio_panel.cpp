/*
 * Shows, moves, hides and closes a child web view that displays the studio through a local proxy.
 * Opening starts the studio, then the proxy, then sets the stylesheet, and last creates or reuses
 * the view on the main thread. The bounds kept in the app state are the shared record: a value
 * means the panel is shown, none means it is not, and placing and hiding both check this first.
 * Hiding moves the view out of sight, while stopping closes it and then ends the child process.
 */
#include "studio/studio_panel.h"

#include <QFile>
#include <QWebEngineUrlRequestInterceptor>
#include <QtConcurrent/QtConcurrent>
#include <qcoro/qcorofuture.h>

#include <cmath>

#include "context/authority.h"
#include "host/access.h"
#include "host/app_host.h"
#include "host/runtime.h"
#include "host/script.h"
#include "kernel/app_state.h"
#include "kernel/events.h"
#include "kernel/popup.h"
#include "studio/log.h"
#include "studio/proxy_rules.h"
#include "studio/proxy_service.h"
#include "studio/studio_look.h"
#include "studio/studio_server.h"
#include "studio/studio_state.h"
#include "studio/studio_status.h"

// Resources of a static library are registered by hand, outside any namespace.
static void init_studio_resources()
{
    Q_INIT_RESOURCE(studio);
}

namespace velok::studio {

namespace {

// GCC 12 can destroy the temporaries of a co_await expression twice: every awaited task is
// made in a statement of its own, from named values.

QString panel_script(const std::string &mode)
{
    // Read once, on the first call. If the resource cannot be opened, the script stays empty for
    // the rest of the run.
    static const QString source = [] {
        init_studio_resources();
        QFile f(QStringLiteral(":/velok/studio/studio_panel.js"));
        return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
    }();
    // replace() edits in place, so it works on a copy and the cached source keeps its placeholder;
    // mode "dark" puts 'dark', quotes included, into the script.
    QString out = source;
    return out.replace(
        QStringLiteral("__MODE__"), QStringLiteral("'%1'").arg(QString::fromStdString(mode)));
}

QRect view_rect(const QRectF &b)
{
    // Each number is rounded on its own: x 10.4 and width 99.6 give 10 and 100. A width or height
    // that rounds below 1 becomes 1.
    return QRect(int(std::lround(b.x())), int(std::lround(b.y())),
        std::max(int(std::lround(b.width())), 1), std::max(int(std::lround(b.height())), 1));
}

void put_view(host::WebView *view, const QRectF &b)
{
    const QRect r = view_rect(b);
    view->move(r.topLeft());
    view->resize(r.size());
}

context::Capability panel_capability(const QString &base)
{
    context::Capability cap;
    cap.identifier = "studio-panel";
    cap.webviews = { k_panel_label };
    cap.remote_urls = { (base + QStringLiteral("/*")).toStdString() };
    cap.permissions = { "allow-studio-panel-hide" };
    return cap;
}

// The proxy's key goes with the requests of the studio's pages and of the panel's own loads;
// a page of another site that the panel was led to, or a frame of one in the studio's page,
// asks without it.
class PanelKeyInterceptor : public QWebEngineUrlRequestInterceptor
{
public:
    PanelKeyInterceptor(const ProxyAccess &access, QObject *parent)
        : QWebEngineUrlRequestInterceptor(parent)
        , m_port(access.port)
        , m_key(access.panel_key)
    { }

    void interceptRequest(QWebEngineUrlRequestInfo &info) override
    {
        // The initiator is empty when no document started the request, as for the view's first
        // load; asking for a proxy initiator there too would send that load without the key.
        const QUrl from = info.initiator();
        if (is_proxy(info.requestUrl()) && (from.isEmpty() || is_proxy(from)))
            info.setHttpHeader(k_panel_key_header, m_key);
    }

private:
    bool is_proxy(const QUrl &url) const
    {
        return url.scheme() == QLatin1String("http") && url.host() == QLatin1String("127.0.0.1")
            && url.port() == m_port;
    }

    int m_port;
    QByteArray m_key;
};

core::Result<host::WebView *> create_panel(host::AppHost &app, kernel::AppState &state,
    const std::string &mode, const ProxyAccess &access, const QRectF &bounds)
{
    const QString base = proxy_base(access);
    // A failure here is only logged, and the panel is still created.
    if (!host::add_capability(panel_capability(base)))
        qCWarning(lcStudio).noquote() << "studio panel: could not allow Esc";
    auto opts = panel_view_options(base, mode, bounds);
    if (!opts)
        return core::fail(opts.error());
    host::HostWindow *main = app.window(QStringLiteral("main"));
    if (!main)
        return core::fail("main window is gone");
    Q_UNUSED(state) // the profile already carries the program's web-view data folder
    // The page carries the key from its first request on.
    opts->make_page = [access](QWebEngineProfile *profile, QObject *parent) {
        // The interceptor is a child of the page and is deleted with it. `access` is captured by
        // value, so the factory stays usable after create_panel returns.
        auto *page = new QWebEnginePage(profile, parent);
        page->setUrlRequestInterceptor(new PanelKeyInterceptor(access, page));
        return page;
    };
    host::WebView *view = app.add_child_webview(main, *opts);
    if (!view)
        return core::fail("the studio panel could not be created");
    return view;
}

void emit_panel(bool shown)
{
    kernel::emit_event(QStringLiteral("ui"), "studio:panel", json(shown));
}

} // namespace

QString proxy_base(const ProxyAccess &access)
{
    return QStringLiteral("http://127.0.0.1:%1").arg(access.port);
}

core::Result<host::WebViewOptions> panel_view_options(
    const QString &base, const std::string &mode, const QRectF &bounds)
{
    const QUrl url(base + QStringLiteral("/"), QUrl::StrictMode);
    if (!url.isValid())
        return core::fail(url.errorString().toStdString());
    host::WebViewOptions opts;
    opts.label = QLatin1String(k_panel_label);
    opts.url = url;
    opts.isolated_bridge = true;
    opts.web_pages = true;
    opts.page_scripts = { { panel_script(mode), true } };
    opts.geometry = view_rect(bounds);
    return opts;
}

QRectF parked_panel(const QRectF &b)
{
    const double width = std::max(b.width(), 1.0);
    // With x 0 and width 400 the view goes to -464, its right edge at -64. A negative x counts as
    // 0, so the gap never falls below 64.
    return QRectF(-(std::max(b.x(), 0.0) + width + 64), b.y(), width, std::max(b.height(), 1.0));
}

// `bounds` and `look` come by value because the coroutine suspends; `app` and `state` are
// references and must outlive it.
QCoro::Task<core::Result<void>> studio_panel_open(
    host::AppHost &app, kernel::AppState &state, QRectF bounds, json look)
{
    std::shared_ptr<StudioState> studio = state.studio;
    auto starting = start_studio_process(studio);
    if (auto started = co_await starting; !started)
        co_return core::fail(started.error());
    const QString studio_base = studio_url(*studio);
    auto proxy = ensure_studio_proxy(studio_base);
    if (!proxy)
        co_return core::fail(proxy.error());
    const ProxyAccess access = *proxy;
    // Set before the view is created, so that a new page does not start with the previous look's
    // colours.
    set_proxy_look_css(QByteArray::fromStdString(studio_look_css(look)));
    const std::string mode = look_mode(look);

    // `mode` and `access` are captured by reference: they live in the coroutine's frame, which
    // lasts until the co_await below has its result.
    auto showing = host::on_main([&app, &state, &mode, &access, bounds]() -> core::Result<void> {
        kernel::close_popup(app);
        host::WebView *view = app.webview(QLatin1String(k_panel_label));
        if (!view) {
            auto created = create_panel(app, state, mode, access, bounds);
            if (!created)
                return core::fail(created.error());
            view = *created;
        } else {
            // An existing page is not reloaded, only told the new mode; the && makes this do
            // nothing while the page has no such function. look_mode() returns just "dark" or
            // "light", so the quoted value needs no escaping.
            host::run_script(view,
                QStringLiteral("window.__velokLook && window.__velokLook('%1')")
                    .arg(QString::fromStdString(mode)),
                view->bridge_world(), [](const core::Result<json> &) {});
        }
        view->show();
        put_view(view, bounds);
        view->setFocus();
        // Recorded only once a view exists: a failed creation returns earlier, leaving the bounds
        // untouched and sending no event.
        state.studio_panel_bounds.set(bounds);
        emit_panel(true);
        return {};
    });
    co_return co_await showing;
}

void studio_panel_place(host::AppHost &app, kernel::AppState &state, const QRectF &bounds)
{
    // The lock covers both the check and the write, so the bounds cannot be emptied between them.
    auto shown = state.studio_panel_bounds.lock();
    if (!*shown)
        return;
    *shown = bounds;
    if (host::WebView *view = app.webview(QLatin1String(k_panel_label)))
        put_view(view, bounds);
}

void studio_panel_hide(host::AppHost &app, kernel::AppState &state)
{
    std::optional<QRectF> was;
    // Takes the bounds and leaves none in one locked step, so a second call finds nothing and
    // sends no second event.
    was.swap(*state.studio_panel_bounds.lock());
    if (!was)
        return;
    if (host::WebView *view = app.webview(QLatin1String(k_panel_label)))
        put_view(view, parked_panel(*was));
    emit_panel(false);
}

QCoro::Task<void> studio_stop(host::AppHost &app, kernel::AppState &state)
{
    auto closing = host::on_main([&app, &state] {
        // Hiding first clears the bounds and reports the panel as hidden; closing alone would
        // leave both saying it is shown.
        studio_panel_hide(app, state);
        app.close_webview(QLatin1String(k_panel_label));
    });
    co_await closing;
    std::shared_ptr<StudioState> studio = state.studio;
    // Moving the child out empties the shared slot, so a second stop finds no process to kill, and
    // the lock is not held during the wait below.
    std::shared_ptr<os::ChildProcess> child = std::move(*studio->process.lock());
    if (child) {
        child->kill();
        // wait() blocks, so it runs on a pool thread, whose copy of the pointer keeps the child
        // alive.
        QFuture<void> reaped = QtConcurrent::run([child] { child->wait(); });
        co_await reaped;
    }
    // Sent even when there was no child, and otherwise only after the child has been reaped.
    auto announced = emit_studio_state(*studio);
    co_await announced;
}

} // namespace velok::studio
