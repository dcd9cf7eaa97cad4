#include "host/webview.h"

#include <QWebEngineScript>
#include <QWebEngineScriptCollection>

#include "host/bridge.h"
#include "host/window.h"

namespace velok::host {

WebView::WebView(const WebViewSpec &spec, QWebEngineProfile *profile, HostWindow *window)
    : QWebEngineView(window)
    , m_label(spec.label)
    , m_window(window)
    , m_fill(spec.fill)
    , m_bridge_world(spec.label.startsWith(QLatin1String("tab-"))
              ? quint32(QWebEngineScript::ApplicationWorld)
              : quint32(QWebEngineScript::MainWorld))
{
    setObjectName(spec.label);
    setPage(new QWebEnginePage(profile, this));
    // The bridge's interface comes first, so every later script can use it.
    attach_bridge(this);
    for (const QString &source : spec.init_scripts)
        add_init_script(source);
    setGeometry(spec.geometry);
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
