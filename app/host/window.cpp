#include "host/window.h"

#include <QResizeEvent>

#include "host/webview.h"

namespace velok::host {

HostWindow::HostWindow(const WindowSpec &spec)
    : m_label(spec.label)
{
    setObjectName(spec.label);
    setWindowTitle(spec.title);
    if (spec.frameless)
        setWindowFlag(Qt::FramelessWindowHint, true);
    if (!spec.min_size.isEmpty())
        setMinimumSize(spec.min_size);
    resize(spec.size);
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
