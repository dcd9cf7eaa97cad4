#include "host/window.h"

#include <QResizeEvent>

#include "host/webview.h"

namespace velok::host {

HostWindow::HostWindow(const WindowOptions &opts)
    : m_label(opts.label)
{
    setObjectName(opts.label);
    setWindowTitle(opts.title);
    if (opts.frameless)
        setWindowFlag(Qt::FramelessWindowHint, true);
    if (!opts.min_size.isEmpty())
        setMinimumSize(opts.min_size);
    resize(opts.size);
}

void HostWindow::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    for (auto *view : findChildren<WebView *>(QString(), Qt::FindDirectChildrenOnly))
        if (view->fills_window())
            view->setGeometry(rect());
    Q_EMIT resized(event->size());
}

void HostWindow::closeEvent(QCloseEvent *event)
{
    Q_EMIT closing();
    QWidget::closeEvent(event);
}

} // namespace velok::host
