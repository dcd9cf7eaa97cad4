/*
 * Works out where a window's resize grips lie and turns a drag on one into a new window geometry.
 * A press offers the resize to the window system first; if that declines, the grip records the
 * pointer and the geometry, and each move passes both through resized_geometry until a release
 * ends the drag.
 */
#include "host/resize_border.h"

#include <QMouseEvent>
#include <QWindow>

#include <algorithm>

namespace velok::host {

std::array<Grip, 8> resize_grips(QSize size)
{
    const int w = size.width(), h = size.height(), g = k_resize_grip, c = k_resize_corner;
    // Corners are c wide but only g high, so the side grips start at g and nothing overlaps in a
    // window of ordinary size. At width 100 the top grip spans 76 pixels from x = 12; under 24 it
    // is empty, not negative.
    return { {
        { Qt::TopEdge | Qt::LeftEdge, QRect(0, 0, c, g) },
        { Qt::TopEdge | Qt::RightEdge, QRect(w - c, 0, c, g) },
        { Qt::BottomEdge | Qt::LeftEdge, QRect(0, h - g, c, g) },
        { Qt::BottomEdge | Qt::RightEdge, QRect(w - c, h - g, c, g) },
        { Qt::TopEdge, QRect(c, 0, std::max(w - 2 * c, 0), g) },
        { Qt::BottomEdge, QRect(c, h - g, std::max(w - 2 * c, 0), g) },
        { Qt::LeftEdge, QRect(0, g, g, std::max(h - 2 * g, 0)) },
        { Qt::RightEdge, QRect(w - g, g, g, std::max(h - 2 * g, 0)) },
    } };
}

QRect resized_geometry(const QRect &start, Qt::Edges edges, QPoint delta, QSize minimum)
{
    QRect r = start;
    // QRect's right() is left + width - 1, hence the ones. From left 100, right 499 and minimum
    // width 300, the left edge stops at 200.
    if (edges & Qt::LeftEdge)
        r.setLeft(std::min(start.left() + delta.x(), start.right() + 1 - minimum.width()));
    if (edges & Qt::RightEdge)
        r.setRight(std::max(start.right() + delta.x(), start.left() + minimum.width() - 1));
    if (edges & Qt::TopEdge)
        r.setTop(std::min(start.top() + delta.y(), start.bottom() + 1 - minimum.height()));
    if (edges & Qt::BottomEdge)
        r.setBottom(std::max(start.bottom() + delta.y(), start.top() + minimum.height() - 1));
    return r;
}

namespace {

Qt::CursorShape cursor_for(Qt::Edges edges)
{
    const bool h = edges & (Qt::LeftEdge | Qt::RightEdge);
    const bool v = edges & (Qt::TopEdge | Qt::BottomEdge);
    if (h && v) {
        const bool falling
            = edges == (Qt::TopEdge | Qt::LeftEdge) || edges == (Qt::BottomEdge | Qt::RightEdge);
        return falling ? Qt::SizeFDiagCursor : Qt::SizeBDiagCursor;
    }
    return h ? Qt::SizeHorCursor : Qt::SizeVerCursor;
}

} // namespace

ResizeGrip::ResizeGrip(QWidget *window, Qt::Edges edges)
    : QWidget(window)
    , m_edges(edges)
{
    // Paints nothing: the page beneath shows through.
    setAttribute(Qt::WA_NoSystemBackground);
    setCursor(cursor_for(edges));
}

void ResizeGrip::mousePressEvent(QMouseEvent *event)
{
    if (event->button() != Qt::LeftButton)
        return;
    QWidget *top = window();
    // The window manager resizes the window where it can; elsewhere the window follows the
    // pointer itself.
    if (QWindow *handle = top->windowHandle(); handle && handle->startSystemResize(m_edges))
        return;
    m_dragging = true;
    m_press = event->globalPosition().toPoint();
    m_start = top->geometry();
}

void ResizeGrip::mouseMoveEvent(QMouseEvent *event)
{
    if (!m_dragging)
        return;
    QWidget *top = window();
    // Measured from the press, not the last move, so an edge held at the minimum meets the pointer
    // again when it comes back.
    top->setGeometry(resized_geometry(
        m_start, m_edges, event->globalPosition().toPoint() - m_press, top->minimumSize()));
}

void ResizeGrip::mouseReleaseEvent(QMouseEvent *)
{
    m_dragging = false;
}

} // namespace velok::host
