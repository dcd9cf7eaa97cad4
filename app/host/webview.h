#pragma once

#include <QPointer>
#include <QStringList>
#include <QUrl>
#include <QWebEnginePage>
#include <QWebEngineView>

#include <functional>
#include <vector>

namespace velok::host {

class HostWindow;

// A script run at document creation in the main frame: in the page's own world, or in the
// world of the command bridge (`WebView::bridge_world`), which the page's scripts cannot reach.
struct PageScript
{
    QString source;
    bool bridge_world = false;
};

struct WebViewOptions
{
    QString label;
    QUrl url;
    // Run at document creation in every main-frame document, in this order.
    QStringList init_scripts;
    // Run after those, in the same documents, in this order.
    std::vector<PageScript> page_scripts;
    QRect geometry; // logical pixels inside the window
    bool fill = false; // follows the window's client area
    bool private_mode = false;
    // The program's own pages (the UI, popups): the main frame never leaves the program's
    // origin, whatever a link or a script there asks for.
    bool own_origin_only = false;
    // Remote pages that are not the program's own: the bridge goes into an isolated world, out
    // of their scripts' reach (always so for tabs).
    bool isolated_bridge = false;
    // Web pages: the view goes to the program's own origin only where a tab would
    // (`refuses_app_page`; tabs keep the same rule in their own navigation policy).
    bool web_pages = false;
    // Makes the view's page (a plain one when not set), for views whose page answers some of
    // the engine's questions in a way of its own.
    std::function<QWebEnginePage *(QWebEngineProfile *profile, QObject *parent)> make_page {};
};

// A labelled child web view of a host window.
class WebView : public QWebEngineView
{
    Q_OBJECT
public:
    WebView(const WebViewOptions &opts, QWebEngineProfile *profile, HostWindow *window);
    ~WebView() override;

    const QString &label() const { return m_label; }
    HostWindow *host_window() const;
    bool fills_window() const { return m_fill; }

    void add_init_script(const QString &source);

    // The page while the view lives; null once the view is being destroyed. Script answers that
    // the engine delivers while it tears the page down must not ask for the page again: the
    // view would make a new one in the middle of its own destruction.
    QWebEnginePage *live_page() const { return m_closing ? nullptr : page(); }

    // The script world in which the command bridge lives: the page's own world for the
    // program's pages, an isolated world for tabs, whose remote pages must not reach it.
    // Page scripts that call commands go into that world.
    quint32 bridge_world() const { return m_bridge_world; }
    void add_bridge_world_script(const QString &source);

    // Keyboard focus. The view takes it as the program's choice, never "by Tab" (which makes the
    // engine move the page's own focus to its first control); a view that hides while it holds
    // the focus hands it to the view that had it before, the same way.
    void take_focus();
    // Takes the focus now, or once the view shows.
    void focus_when_shown();
    bool holds_focus() const;
    // Hands the focus on, when this view holds it, to the view that held it before.
    void give_up_focus();
    void setVisible(bool visible) override;

    // The program's own pages start in the theme's window colour, not in the engine's white;
    // a tab keeps the engine's white for the web pages it shows.
    void follow_theme();

private:
    void insert_script(const QString &source, quint32 world);
    void start_in_theme(const QUrl &url);
    bool m_focus_on_show = false;

    QString m_label;
    QPointer<HostWindow> m_window;
    bool m_fill = false;
    bool m_own_pages = false;
    bool m_tab = false;
    int m_script_count = 0;
    quint32 m_bridge_world = 0;
    bool m_closing = false;
};

} // namespace velok::host
