#pragma once

#include <QPoint>
#include <QRect>
#include <QWidget>

#include <array>

namespace velok::host {

// The frame of a window without native decorations: thin grips along its edges and corners
// that resize it, kept above the window's web views.
inline constexpr int k_resize_grip = 5; // edge thickness, logical pixels
inline constexpr int k_resize_corner = 12; // corner grips reach this far along each edge

struct Grip
{
    Qt::Edges edges;
    QRect rect;
};

// The eight grips of a window of `size`: four corners, then the four edges between them.
std::array<Grip, 8> resize_grips(QSize size);

// The geometry after dragging `edges` of `start` by `delta`: the opposite edges stay, and the
// size never goes under `minimum`.
QRect resized_geometry(const QRect &start, Qt::Edges edges, QPoint delta, QSize minimum);

class ResizeGrip : public QWidget
{
    Q_OBJECT
public:
    ResizeGrip(QWidget *window, Qt::Edges edges);
    Qt::Edges edges() const { return m_edges; }

protected:
    void mousePressEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;

private:
    Qt::Edges m_edges;
    // Set while the window follows the pointer itself (no window manager took the resize).
    bool m_dragging = false;
    QPoint m_press;
    QRect m_start;
};

} // namespace velok::host
