#include "host/devtools.h"

#include <QApplication>
#include <QPointer>
#include <QWebEnginePage>
#include <QWebEngineView>

namespace velok::host {

namespace {

// The window showing a view's tools; it dies with the view or when the user closes it.
QWebEngineView *tools_window(QWebEngineView *view)
{
    return view->findChild<QWebEngineView *>(
        QStringLiteral("velok-devtools"), Qt::FindDirectChildrenOnly);
}

} // namespace

void open_devtools(QWebEngineView *view, const QString &title)
{
    if (!view)
        return;
    QWebEngineView *tools = tools_window(view);
    if (!tools) {
        tools = new QWebEngineView(view);
        tools->setObjectName(QStringLiteral("velok-devtools"));
        // A child object, but a top-level window of its own.
        tools->setWindowFlag(Qt::Window, true);
        tools->setAttribute(Qt::WA_DeleteOnClose);
        tools->resize(1000, 700);
        auto *page = new QWebEnginePage(view->page()->profile(), tools);
        tools->setPage(page);
        view->page()->setDevToolsPage(page);
    }
    tools->setWindowTitle(title);
    tools->setWindowIcon(QApplication::windowIcon());
    tools->show();
    tools->raise();
    tools->activateWindow();
}

void close_devtools(QWebEngineView *view)
{
    if (!view)
        return;
    if (QWebEngineView *tools = tools_window(view)) {
        view->page()->setDevToolsPage(nullptr);
        tools->close();
    }
}

bool devtools_open(QWebEngineView *view)
{
    if (!view)
        return false;
    QWebEngineView *tools = tools_window(view);
    return tools && tools->isVisible();
}

} // namespace velok::host
