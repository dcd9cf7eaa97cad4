/*
 * Detects when a web view first shows content by filtering the events of its direct QQuickWidget
 * children. A paint of such a child queues a grab of the widget, whose image is scanned for a
 * second colour. A blank picture keeps the watch going; the first other one ends it and runs the
 * callback.
 */
#include "host/first_frame.h"

#include <QChildEvent>
#include <QEvent>
#include <QImage>
#include <QPixmap>
#include <QPointer>
#include <QTimer>
#include <QWidget>

namespace velok::host {

namespace {

// A null picture counts as one colour, so an empty grab reads as blank and the watch goes on.
bool one_colour(const QImage &picture)
{
    const QImage img = picture.convertToFormat(QImage::Format_RGB32);
    if (img.isNull())
        return true;
    const QRgb first = img.pixel(0, 0);
    for (int y = 0; y < img.height(); ++y) {
        const auto *row = reinterpret_cast<const QRgb *>(img.constScanLine(y));
        for (int x = 0; x < img.width(); ++x)
            if (row[x] != first)
                return false;
    }
    return true;
}

// Watches the view for the widgets the engine draws its frames in, and each of their paints.
class FirstFrame : public QObject
{
public:
    FirstFrame(QWidget *view, std::function<void()> drawn)
        : QObject(view)
        , m_drawn(std::move(drawn))
    {
        for (QObject *child : view->children())
            watch(child);
        view->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        // ChildAdded can arrive while the child is still being constructed, before inherits() sees
        // its final class.
        if (event->type() == QEvent::ChildPolished)
            watch(static_cast<QChildEvent *>(event)->child());
        else if (event->type() == QEvent::Paint && watched->inherits("QQuickWidget")
            && !m_looking) {
            // The picture is read once the paint is done.
            m_looking = true;
            QPointer<QWidget> widget(static_cast<QWidget *>(watched));
            QTimer::singleShot(0, this, [this, widget] {
                // The grab paints the widget once more: that paint is not looked at.
                const bool blank
                    = !widget || !widget->isVisible() || one_colour(widget->grab().toImage());
                // Cleared only after the grab, whose own paint would otherwise queue another look,
                // and so on without end.
                m_looking = false;
                if (blank)
                    return;
                // Held in a local, the callback survives even if it deletes the view and this
                // object with it.
                std::function<void()> drawn = std::move(m_drawn);
                deleteLater();
                drawn();
            });
        }
        return false;
    }

private:
    void watch(QObject *child)
    {
        if (child->inherits("QQuickWidget"))
            child->installEventFilter(this);
    }

    std::function<void()> m_drawn;
    bool m_looking = false;
};

} // namespace

void on_first_frame_with_content(QWidget *view, std::function<void()> drawn)
{
    new FirstFrame(view, std::move(drawn));
}

} // namespace velok::host
