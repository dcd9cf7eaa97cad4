/*
 * Makes the program's windows, web views and browser profiles and finds the first two again by
 * label. A profile is made on first use, together with its scheme handler and cookie mirror, and
 * each new view takes one of the two. The label maps hold guarded pointers, so a window or view
 * destroyed elsewhere reads as null and its label can be used again.
 */
#include "host/app_host.h"

#include <QDir>

#include "host/cookie_mirror.h"
#include "host/scheme.h"

namespace velok::host {

AppHost::AppHost(context::AssetTable assets, QObject *parent)
    : QObject(parent)
    , m_assets(assets)
    , m_scheme(new AppSchemeHandler(assets, this))
{ }

AppHost::~AppHost()
{
    // The profiles are children of this object and are deleted only after this body, so the
    // windows go while the profiles still exist. A window already gone is null here, and deleting
    // null does nothing.
    for (auto &w : m_windows)
        delete w.data();
}

void AppHost::set_webview_data_dir(const QString &data_dir)
{
    // Read only when the normal profile is first made; a later change does not move it.
    m_data_dir = data_dir;
}

void AppHost::install_scheme(QWebEngineProfile *profile)
{
    profile->installUrlSchemeHandler(k_app_scheme, m_scheme);
}

QWebEngineProfile *AppHost::profile(bool private_mode)
{
    if (private_mode || m_private_only) {
        if (!m_private_profile) {
            // A profile constructed without a name is off the record: it keeps its data in memory.
            m_private_profile = new QWebEngineProfile(this);
            install_scheme(m_private_profile);
            m_private_cookies = new CookieMirror(m_private_profile->cookieStore(), this);
        }
        return m_private_profile;
    }
    if (!m_profile) {
        m_profile = new QWebEngineProfile(QStringLiteral("velok"), this);
        if (!m_data_dir.isEmpty()) {
            const QString base = QDir(m_data_dir).filePath(QStringLiteral("EBWebView"));
            m_profile->setPersistentStoragePath(base);
            m_profile->setCachePath(QDir(base).filePath(QStringLiteral("Cache")));
        }
        // Cookies with an expiry date go to disk; session cookies stay in memory.
        m_profile->setPersistentCookiesPolicy(QWebEngineProfile::AllowPersistentCookies);
        install_scheme(m_profile);
        m_cookies = new CookieMirror(m_profile->cookieStore(), this);
    }
    return m_profile;
}

QList<QWebEngineProfile *> AppHost::profiles() const
{
    QList<QWebEngineProfile *> made;
    if (m_profile)
        made.append(m_profile);
    if (m_private_profile)
        made.append(m_private_profile);
    return made;
}

CookieMirror *AppHost::cookies(bool private_mode)
{
    profile(private_mode);
    return private_mode ? m_private_cookies : m_cookies;
}

HostWindow *AppHost::create_window(const WindowOptions &opts)
{
    if (m_windows.value(opts.label))
        return nullptr;
    auto *w = new HostWindow(opts);
    m_windows.insert(opts.label, w);
    return w;
}

HostWindow *AppHost::window(const QString &label) const
{
    return m_windows.value(label).data();
}

WebView *AppHost::add_child_webview(HostWindow *window, const WebViewOptions &opts)
{
    if (!window || m_webviews.value(opts.label))
        return nullptr;
    auto *view = new WebView(opts, profile(opts.private_mode), window);
    m_webviews.insert(opts.label, view);
    connect(view, &QObject::destroyed, this, [this, label = opts.label] {
        // The guarded pointer is already null when `destroyed` is emitted. If the label has been
        // given to a new view since, the entry is not null and must stay.
        auto it = m_webviews.find(label);
        if (it != m_webviews.end() && it->isNull())
            m_webviews.erase(it);
    });
    // Emitted before the load, so directly connected slots can prepare the page before its first
    // document.
    Q_EMIT webviewCreated(view);
    if (!opts.url.isEmpty())
        view->load(opts.url);
    view->show();
    window->raise_resize_border();
    return view;
}

WebView *AppHost::webview(const QString &label) const
{
    return m_webviews.value(label).data();
}

QList<WebView *> AppHost::webviews() const
{
    QList<WebView *> out;
    for (const auto &v : m_webviews)
        if (v)
            out.push_back(v.data());
    return out;
}

void AppHost::close_webview(const QString &label)
{
    auto it = m_webviews.find(label);
    if (it == m_webviews.end())
        return;
    QPointer<WebView> view = *it;
    // The entry goes at once, which frees the label, while the view is deleted later from the
    // event loop, so it can be closed from within its own call.
    m_webviews.erase(it);
    if (view) {
        view->hide();
        view->deleteLater();
    }
}

void start_web_engine()
{
    // The engine starts with its first profile; the default one lives in memory only.
    (void)QWebEngineProfile::defaultProfile();
}

void AppHost::on_exit(std::function<void()> hook)
{
    m_exit_hooks.push_back(std::move(hook));
}

void AppHost::run_exit_hooks()
{
    if (m_exited)
        return;
    // Set before the loop, so a hook that calls this again does not run them twice. Hooks must not
    // add others, as the vector is being walked.
    m_exited = true;
    for (auto &hook : m_exit_hooks)
        hook();
}

} // namespace velok::host
