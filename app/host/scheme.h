#pragma once

#include <QUrl>
#include <QWebEngineUrlSchemeHandler>

class QWebEngineNavigationRequest;

#include "context/assets.h"

namespace velok::host {

// The program's own origin: velok://app/...
inline constexpr char k_app_scheme[] = "velok";
inline constexpr char k_app_host[] = "app";
QString app_origin(); // "velok://app"

// Where a page's script asks its user a question and waits for the answer (a synchronous
// request, which holds that page alone); any page may ask it, CSP aside.
inline constexpr char k_ask_scheme[] = "velok-ask";

// Registers the schemes; must run before the QApplication exists.
void register_app_scheme();

// Whether a view that shows web pages refuses this navigation: one to the program's own origin
// that the program did not start itself (a typed address, a start page, an entry the view
// already has) and that no page of the program's own asked for. A web page that sent the view
// there (a link, a form, a script, a frame) or a server that redirected a load there would run
// the program's pages among web pages; the scheme's handler cannot tell such a redirect from
// the program's own load (see `AppSchemeHandler`).
bool refuses_app_page(const QWebEngineNavigationRequest &request, const QUrl &current);

// Serves the embedded front-end on the own origin: GET only, no side effects, and only to the
// program's own pages and loads. Qt 6.4 tells the handler the requesting document's origin: the
// program's own for its pages, another for a web page, "null" for an opaque one (a sandboxed
// frame, an inline document), and nothing for a load that no document started, which is the
// program's own load or a redirect of a load the user started. The request's Fetch metadata
// never reaches the handler. Views of web pages therefore refuse such redirects themselves
// (`refuses_app_page`).
class AppSchemeHandler : public QWebEngineUrlSchemeHandler
{
    Q_OBJECT
public:
    explicit AppSchemeHandler(context::AssetTable table, QObject *parent = nullptr);
    void requestStarted(QWebEngineUrlRequestJob *job) override;

private:
    context::AssetTable m_table;
};

} // namespace velok::host
