#include "host/webview.h"

#include <QWebEngineNavigationRequest>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>

#include "host/bridge.h"
#include "host/scheme.h"
#include "host/window.h"

namespace velok::host {

WebView::~WebView()
{
    m_closing = true;
}

WebView::WebView(const WebViewOptions &opts, QWebEngineProfile *profile, HostWindow *window)
    : QWebEngineView(window)
    , m_label(opts.label)
    , m_window(window)
    , m_fill(opts.fill)
    , m_bridge_world(opts.isolated_bridge || opts.label.startsWith(QLatin1String("tab-"))
              ? quint32(QWebEngineScript::ApplicationWorld)
              : quint32(QWebEngineScript::MainWorld))
{
    setObjectName(opts.label);
    setPage(new QWebEnginePage(profile, this));
    // The bridge's interface comes first, so every later script can use it.
    attach_bridge(this);
    for (const QString &source : opts.init_scripts)
        add_init_script(source);
    for (const PageScript &script : opts.page_scripts) {
        if (script.bridge_world)
            add_bridge_world_script(script.source);
        else
            add_init_script(script.source);
    }
    setGeometry(opts.geometry);
    if (opts.own_origin_only) {
        // A web page in this view would get its place on screen and the events it listens to.
        connect(page(), &QWebEnginePage::navigationRequested, this,
            [](QWebEngineNavigationRequest &request) {
                const QUrl url = request.url();
                if (request.isMainFrame()
                    && (url.scheme() != QLatin1String(k_app_scheme)
                        || url.host() != QLatin1String(k_app_host)))
                    request.reject();
            });
    }
}

HostWindow *WebView::host_window() const
{
    return m_window.data();
}

void WebView::add_init_script(const QString &source)
{
    insert_script(source, QWebEngineScript::MainWorld);
}

void WebView::add_bridge_world_script(const QString &source)
{
    insert_script(source, m_bridge_world);
}

void WebView::insert_script(const QString &source, quint32 world)
{
    QWebEngineScript script;
    // Scripts run in the order they were inserted; the name only keeps them apart.
    script.setName(QStringLiteral("velok-init-%1").arg(m_script_count++));
    script.setInjectionPoint(QWebEngineScript::DocumentCreation);
    script.setWorldId(world);
    script.setRunsOnSubFrames(false);
    script.setSourceCode(source);
    page()->scripts().insert(script);
}

} // namespace velok::host
