/*
 * Builds a web view inside a host window and looks after its scripts, navigation limits, keyboard
 * focus and background colour. The constructor sets the page early, because the colour, the
 * bridge, the scripts and the navigation handlers all act on it. Views that receive the focus are
 * remembered in one list for the whole process, which a view giving up the focus searches from its
 * latest entry back.
 */
#include "host/webview.h"

#include <QApplication>
#include <QWebEngineNavigationRequest>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>

#include "host/bridge.h"
#include "host/interface_look.h"
#include "host/log.h"
#include "host/rect_paint.h"
#include "host/scheme.h"
#include "host/window.h"

namespace velok::host {

namespace {

// Set while a view hands the focus on because it hides.
bool s_hiding = false;

// The views that held the keyboard focus, the latest last.
std::vector<QPointer<WebView>> &focus_holders()
{
    // Entries are guarded pointers: a destroyed view leaves a null here until the next focus
    // change removes it, so readers must check each one.
    static std::vector<QPointer<WebView>> holders;
    return holders;
}

WebView *view_of(QWidget *w)
{
    // The widget with the focus may be a child inside the view, so the search climbs the parents;
    // a null `w`, when the focus leaves the program, gives null.
    for (; w; w = w->parentWidget())
        if (auto *view = qobject_cast<WebView *>(w))
            return view;
    return nullptr;
}

void follow_focus()
{
    // One connection serves all views. Without an application object the flag stays false, so a
    // later view tries again.
    static bool following = false;
    if (following || !qApp)
        return;
    following = true;
    QObject::connect(qApp, &QApplication::focusChanged, qApp, [](QWidget *, QWidget *now) {
        WebView *view = view_of(now);
        if (!view)
            return;
        auto &holders = focus_holders();
        // Taking the view out before appending it keeps one entry per view: with A, B in the list,
        // focus on A gives B, A.
        std::erase_if(holders, [view](const QPointer<WebView> &p) { return !p || p == view; });
        holders.push_back(view);
        if (holders.size() > 16)
            holders.erase(holders.begin());
    });
}

} // namespace

WebView::~WebView()
{
    // From here on live_page() answers null and follow_theme() does nothing, so neither reaches
    // for the page during destruction.
    m_closing = true;
}

WebView::WebView(const WebViewOptions &opts, QWebEngineProfile *profile, HostWindow *window)
    : QWebEngineView(window)
    , m_label(opts.label)
    , m_window(window)
    , m_fill(opts.fill)
    , m_own_pages(opts.own_origin_only)
    , m_tab(opts.label.startsWith(QLatin1String("tab-")))
    , m_bridge_world(opts.isolated_bridge || opts.label.startsWith(QLatin1String("tab-"))
              ? quint32(QWebEngineScript::ApplicationWorld)
              : quint32(QWebEngineScript::MainWorld))
{
    setObjectName(opts.label);
    follow_focus();
    paint_frames_by_rectangles(this);
    setPage(opts.make_page ? opts.make_page(profile, this) : new QWebEnginePage(profile, this));
    // The view has loaded nothing yet, so the colour is chosen from the address in the options.
    start_in_theme(opts.url);
    if (m_tab)
        connect(page(), &QWebEnginePage::urlChanged, this,
            [this](const QUrl &url) { start_in_theme(url); });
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
    if (opts.web_pages) {
        connect(page(), &QWebEnginePage::navigationRequested, this,
            [this](QWebEngineNavigationRequest &request) {
                // `url()` is the address the view shows at this moment; the rule uses it to tell
                // whether one of the program's own pages asked.
                if (refuses_app_page(request, url())) {
                    request.reject();
                    qCInfo(lcHost).noquote()
                        << label() << "shows web pages: refused" << request.url().toString();
                }
            });
    }
    if (opts.own_origin_only) {
        // A web page in this view would get its place on screen and the events it listens to.
        connect(page(), &QWebEnginePage::navigationRequested, this,
            [this](QWebEngineNavigationRequest &request) {
                const QUrl url = request.url();
                if (request.isMainFrame()
                    && (url.scheme() != QLatin1String(k_app_scheme)
                        || url.host() != QLatin1String(k_app_host))) {
                    request.reject();
                    qCInfo(lcHost).noquote()
                        << label() << "keeps to the program's pages: refused" << url.toString();
                }
            });
    }
}

HostWindow *WebView::host_window() const
{
    return m_window.data();
}

void WebView::take_focus()
{
    setFocus(Qt::OtherFocusReason);
}

void WebView::focus_when_shown()
{
    if (isVisible()) {
        // Cleared so that an earlier request does not take the focus again at a later show.
        m_focus_on_show = false;
        take_focus();
    } else {
        m_focus_on_show = true;
    }
}

bool WebView::holds_focus() const
{
    QWidget *focused = QApplication::focusWidget();
    // A widget does not count as its own ancestor, so the view itself is compared separately.
    return focused && (focused == this || isAncestorOf(focused));
}

void WebView::give_up_focus()
{
    if (!holds_focus())
        return;
    auto &holders = focus_holders();
    // This view is normally the last entry itself and is skipped, as are hidden views and those of
    // other windows. With A, B, this in the list and B hidden, the focus goes to A.
    for (auto it = holders.rbegin(); it != holders.rend(); ++it) {
        WebView *other = it->data();
        if (other && other != this && other->isVisible() && other->window() == window()) {
            other->take_focus();
            return;
        }
    }
    // Nobody to hand it to. A view that hides leaves it with the window, so that no view gets
    // it "by Tab"; a page that only lets go of it keeps it.
    if (s_hiding)
        window()->setFocus(Qt::OtherFocusReason);
}

void WebView::setVisible(bool visible)
{
    if (!visible) {
        // The focus is handed on before the base class hides the view; afterwards Qt would already
        // have moved it by its own choice. The flag covers this one call, so that only a hiding
        // view falls back to the window.
        s_hiding = true;
        give_up_focus();
        s_hiding = false;
    }
    QWebEngineView::setVisible(visible);
    // A focus request made while the view was hidden is met here, after the base class has shown
    // it.
    if (visible && m_focus_on_show) {
        m_focus_on_show = false;
        take_focus();
    }
}

void WebView::follow_theme()
{
    if (!m_closing)
        start_in_theme(url());
}

void WebView::start_in_theme(const QUrl &url)
{
    // A view limited to the program's pages counts as one at any address, even an empty one; a tab
    // counts only while its address is on the program's origin.
    const bool own_page = m_own_pages
        || (url.scheme() == QLatin1String(k_app_scheme) && url.host() == QLatin1String(k_app_host));
    // Other views keep whatever background their page already has.
    if (!m_own_pages && !m_tab)
        return;
    // Only a change: setting it makes the engine draw the page again.
    const QColor colour = own_page ? window_background() : QColor(Qt::white);
    if (page()->backgroundColor() != colour)
        page()->setBackgroundColor(colour);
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
    // Insertion affects documents created from now on; one that is already loaded does not run the
    // script.
    page()->scripts().insert(script);
}

} // namespace velok::host
