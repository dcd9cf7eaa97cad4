#include "host/window.h"

#include <QGuiApplication>
#include <QPainter>
#include <QResizeEvent>
#include <QtGui/qguiapplication_platform.h>

#include <xcb/xcb.h>

#include "host/interface_look.h"
#include "host/resize_border.h"
#include "host/webview.h"

namespace velok::host {

HostWindow::HostWindow(const WindowOptions &opts)
    : m_label(opts.label)
{
    setObjectName(opts.label);
    setWindowTitle(opts.title);
    // Painted in the theme's colour, not the palette's: a window's first frame is the colour its
    // page starts with.
    setAttribute(Qt::WA_OpaquePaintEvent);
    if (opts.frameless) {
        setWindowFlag(Qt::FramelessWindowHint, true);
        for (const Grip &g : resize_grips(opts.size))
            m_grips.push_back(new ResizeGrip(this, g.edges));
    }
    if (!opts.min_size.isEmpty())
        setMinimumSize(opts.min_size);
    resize(opts.size);
    place_resize_border();
}

void HostWindow::raise_resize_border()
{
    for (ResizeGrip *grip : m_grips)
        grip->raise();
}

void HostWindow::place_resize_border()
{
    // A maximised or full-screen window has no edges to drag.
    const bool shown = !(windowState() & (Qt::WindowMaximized | Qt::WindowFullScreen));
    const auto grips = resize_grips(size());
    for (ResizeGrip *grip : m_grips)
        for (const Grip &g : grips)
            if (g.edges == grip->edges()) {
                grip->setGeometry(g.rect);
                grip->setVisible(shown);
            }
}

void HostWindow::changeEvent(QEvent *event)
{
    QWidget::changeEvent(event);
    if (event->type() == QEvent::WindowStateChange)
        place_resize_border();
    if (event->type() == QEvent::ActivationChange && isActiveWindow())
        Q_EMIT activated();
}

void HostWindow::paintEvent(QPaintEvent *)
{
    QPainter(this).fillRect(rect(), window_background());
}

void HostWindow::showEvent(QShowEvent *event)
{
    // Before the window is mapped: the X server fills a window that has no background of its own
    // with nothing, and what lay beneath (a black root, another window) shows until Qt's first
    // paint arrives. With the theme's colour as its background, the first frame is that colour.
    auto *x11 = QGuiApplication::platformName() == QLatin1String("xcb")
        ? qApp->nativeInterface<QNativeInterface::QX11Application>()
        : nullptr;
    if (x11 && x11->connection()) {
        const QColor bg = window_background();
        const quint32 pixel = (quint32(bg.red()) << 16) | (quint32(bg.green()) << 8) | bg.blue();
        xcb_change_window_attributes(
            x11->connection(), xcb_window_t(winId()), XCB_CW_BACK_PIXEL, &pixel);
    }
    QWidget::showEvent(event);
}

void HostWindow::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    for (auto *view : findChildren<WebView *>(QString(), Qt::FindDirectChildrenOnly))
        if (view->fills_window())
            view->setGeometry(rect());
    place_resize_border();
    Q_EMIT resized(event->size());
}

namespace {

std::function<bool(HostWindow *)> &close_guard()
{
    static std::function<bool(HostWindow *)> guard;
    return guard;
}

} // namespace

void HostWindow::set_close_guard(std::function<bool(HostWindow *window)> guard)
{
    close_guard() = std::move(guard);
}

void HostWindow::closeEvent(QCloseEvent *event)
{
    if (close_guard() && !close_guard()(this)) {
        event->ignore();
        return;
    }
    Q_EMIT closing();
    QWidget::closeEvent(event);
}

} // namespace velok::host
