#pragma once

#include <QObject>

class QEvent;
class QWidget;

namespace velok::host {

// Paints a widget that is partly covered by an opaque sibling one rectangle at a time.
//
// The web views draw their frames from an image under the software renderer. The window's view
// of the program's own page lies under the tab views, so its paint region is an L of two
// rectangles (the tool bar and the side panel). Through a clip of several rectangles Qt's raster
// engine draws an image span by span, in slices handed to helper threads that the main thread
// then waits for; through a clip of one rectangle it blends whole rows at once. The filter turns a
// paint of several rectangles into one paint per rectangle, each clipped to its own rectangle,
// and leaves any other paint alone.
class RectPaint : public QObject
{
    Q_OBJECT
public:
    using QObject::QObject;

    // The filter for `widget`, made once and owned by it.
    static void install(QWidget *widget);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    bool m_painting = false;
};

// Under the software renderer, installs RectPaint on the widgets that draw a web view's frames,
// now and as the engine makes new ones (a page that moves to another renderer gets a new one).
void paint_frames_by_rectangles(QWidget *view);

} // namespace velok::host
