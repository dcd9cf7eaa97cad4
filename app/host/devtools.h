#pragma once

#include <QString>

class QWebEngineView;

namespace velok::host {

// Developer tools of a web view, in a top-level window of their own. Main thread only.
void open_devtools(QWebEngineView *view, const QString &title);
void close_devtools(QWebEngineView *view);
bool devtools_open(QWebEngineView *view);

} // namespace velok::host
