#pragma once

#include <QWebEngineUrlSchemeHandler>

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

// Serves the embedded front-end on the own origin: GET only, no side effects.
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
