#include "host/rect_paint.h"

#include <QBackingStore>
#include <QChildEvent>
#include <QCoreApplication>
#include <QPaintEngine>
#include <QPaintEvent>
#include <QQuickWindow>
#include <QWidget>

namespace velok::host {

namespace {

// Watches a web view for the widgets the engine makes to draw its frames.
class FrameWidgets : public QObject
{
public:
    using QObject::QObject;

protected:
    bool eventFilter(QObject *, QEvent *event) override
    {
        // Polished, a child is made whole and its class known.
        if (event->type() == QEvent::ChildPolished)
            watch(static_cast<QChildEvent *>(event)->child());
        return false;
    }

public:
    static void watch(QObject *child)
    {
        if (child->inherits("QQuickWidget"))
            RectPaint::install(static_cast<QWidget *>(child));
    }
};

} // namespace

void RectPaint::install(QWidget *widget)
{
    if (widget->findChild<RectPaint *>(QString(), Qt::FindDirectChildrenOnly))
        return;
    widget->installEventFilter(new RectPaint(widget));
}

bool RectPaint::eventFilter(QObject *watched, QEvent *event)
{
    if (event->type() != QEvent::Paint || m_painting || !watched->isWidgetType())
        return false;
    auto *widget = static_cast<QWidget *>(watched);
    const QRegion region = static_cast<QPaintEvent *>(event)->region();
    if (region.rectCount() < 2)
        return false;
    // Before the widget's paint event the window's backing store holds the region to paint, in
    // its own pixels, as the clip of its paint engine; no painter is open on it yet.
    QBackingStore *store = widget->backingStore();
    QPaintDevice *device = store ? store->paintDevice() : nullptr;
    QPaintEngine *engine = device ? device->paintEngine() : nullptr;
    if (!engine || engine->isActive())
        return false;
    const QRegion clip = engine->systemClip();
    // Moved and scaled by whole pixels, the region keeps its rectangles in the same order.
    if (clip.rectCount() != region.rectCount())
        return false;
    m_painting = true;
    auto device_rect = clip.begin();
    for (const QRect &rect : region) {
        engine->setSystemClip(QRegion(*device_rect++));
        QPaintEvent part(rect);
        QCoreApplication::sendEvent(widget, &part);
    }
    engine->setSystemClip(clip);
    m_painting = false;
    return true;
}

void paint_frames_by_rectangles(QWidget *view)
{
    // Drawn through the graphics interface, the frames do not pass through paint events.
    if (QQuickWindow::sceneGraphBackend() != QLatin1String("software"))
        return;
    for (QObject *child : view->children())
        FrameWidgets::watch(child);
    view->installEventFilter(new FrameWidgets(view));
}

} // namespace velok::host
