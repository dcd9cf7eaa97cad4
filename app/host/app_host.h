#pragma once

#include <QList>
#include <QMap>
#include <QObject>
#include <QPointer>
#include <QWebEngineProfile>

#include <cstdlib>
#include <functional>
#include <vector>

#include "context/assets.h"
#include "host/webview.h"
#include "host/window.h"

namespace velok::host {

class AppSchemeHandler;
class CookieMirror;

// The application handle: labelled windows and web views, the browser profiles, the one
// managed state, and the exit hooks. Touched on the main thread only.
class AppHost : public QObject
{
    Q_OBJECT
public:
    explicit AppHost(context::AssetTable assets, QObject *parent = nullptr);
    ~AppHost() override;

    // The one managed state; asking before it is registered stops the program.
    template <class T> void manage(T *state)
    {
        if (!m_state)
            m_state = state;
    }
    template <class T> T &state() const
    {
        if (!m_state)
            std::abort();
        return *static_cast<T *>(m_state);
    }
    bool has_state() const { return m_state != nullptr; }

    // The profile of normal web views keeps its data below `data_dir` (none: the engine's own
    // default folder); private views share one off-the-record profile.
    void set_webview_data_dir(const QString &data_dir);
    // Every web view, whatever it asks for, uses the off-the-record profile.
    void set_private_only(bool on) { m_private_only = on; }
    QWebEngineProfile *profile(bool private_mode);
    // The listable copy of that profile's cookie store (each profile has its own store).
    CookieMirror *cookies(bool private_mode);
    // The profiles made so far (none is made by asking).
    QList<QWebEngineProfile *> profiles() const;

    HostWindow *create_window(const WindowOptions &opts);
    HostWindow *window(const QString &label) const;
    WebView *add_child_webview(HostWindow *window, const WebViewOptions &opts);
    WebView *webview(const QString &label) const;
    QList<WebView *> webviews() const;
    void close_webview(const QString &label);

    // Called once on the exit event, in the order added.
    void on_exit(std::function<void()> hook);
    void run_exit_hooks();

    const context::AssetTable &assets() const { return m_assets; }

Q_SIGNALS:
    void webviewCreated(velok::host::WebView *view);

private:
    void install_scheme(QWebEngineProfile *profile);

    context::AssetTable m_assets;
    void *m_state = nullptr;
    QString m_data_dir;
    bool m_private_only = false;
    QWebEngineProfile *m_profile = nullptr;
    QWebEngineProfile *m_private_profile = nullptr;
    CookieMirror *m_cookies = nullptr;
    CookieMirror *m_private_cookies = nullptr;
    AppSchemeHandler *m_scheme = nullptr;
    QMap<QString, QPointer<HostWindow>> m_windows;
    QMap<QString, QPointer<WebView>> m_webviews;
    std::vector<std::function<void()>> m_exit_hooks;
    bool m_exited = false;
};

// Starts the web engine (its processes and threads) without opening any profile on disk, so the
// engine's start can run before the program's own profile folder is ready.
void start_web_engine();

} // namespace velok::host
