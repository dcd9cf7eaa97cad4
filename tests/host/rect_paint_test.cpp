// A widget partly covered by an opaque sibling is painted one rectangle at a time, and what it
// paints is the same.
#include <QApplication>
#include <QBackingStore>
#include <QElapsedTimer>
#include <QImage>
#include <QPaintEngine>
#include <QPaintEvent>
#include <QPainter>
#include <QThread>
#include <QWidget>

#include <gtest/gtest.h>
#include <vector>

#include "host/rect_paint.h"

using namespace velok;

namespace {

// Paints a pattern of its own and notes the clip each of its paints had.
class Patterned : public QWidget
{
public:
    using QWidget::QWidget;

    // One entry per paint event, holding the number of rectangles in its clip: { 1, 1 } is two
    // paints of one rectangle each, { 2 } a single paint of two.
    std::vector<int> clip_rects;
    QRegion painted;

    // The colour depends on the position, so a part drawn in the wrong place or left out shows up
    // in the comparison; (14, 10) gives red 14, green 10 and blue 2 + 2 = 4.
    static QRgb pixel(int x, int y) { return qRgb(x % 256, y % 256, (x / 7 + y / 5) % 256); }

protected:
    void paintEvent(QPaintEvent *event) override
    {
        QPaintEngine *engine = backingStore()->paintDevice()->paintEngine();
        clip_rects.push_back(engine->systemClip().rectCount());
        painted += event->region();
        QImage image(size(), QImage::Format_ARGB32_Premultiplied);
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x)
                image.setPixel(x, y, pixel(x, y));
        // Draws the bounding rectangle of the event, which can reach under the cover; the clip is
        // what keeps those pixels out.
        QPainter(this).drawImage(event->rect(), image, event->rect());
    }
};

class Cover : public QWidget
{
public:
    using QWidget::QWidget;

protected:
    void paintEvent(QPaintEvent *) override { QPainter(this).fillRect(rect(), Qt::black); }
};

// Runs the event loop until the widget has painted (a platform may paint on its next frame).
bool paints(Patterned *widget)
{
    QElapsedTimer waited;
    waited.start();
    // Expects clip_rects to be empty on entry, otherwise an earlier paint counts as the awaited
    // one.
    while (widget->clip_rects.empty() && waited.elapsed() < 5000) {
        QApplication::processEvents();
        QThread::msleep(2);
    }
    // One more turn of the loop, so that further paints still pending are recorded too.
    QApplication::processEvents();
    return !widget->clip_rects.empty();
}

} // namespace

TEST(RectPaint, ARegionOfSeveralRectanglesIsPaintedOneAtATime)
{
    // Leaves two rectangles of the 300 x 200 window visible: a 300 x 40 strip on top and a 100 x
    // 160 block at the right.
    const QRect cover_at(0, 40, 200, 160);
    const struct
    {
        const char *name;
        bool filtered;
        bool covered;
        std::vector<int> clip_rects; // of the paints after the update
    } cases[] = {
        { "covered, filtered", true, true, { 1, 1 } },
        { "covered, as Qt paints it", false, true, { 2 } },
        { "uncovered, filtered", true, false, { 1 } },
    };
    for (const auto &c : cases) {
        QWidget window;
        window.resize(300, 200);
        auto *patterned = new Patterned(&window);
        patterned->setGeometry(window.rect());
        if (c.filtered)
            host::RectPaint::install(patterned);
        if (c.covered) {
            // Created after the patterned widget, so it is stacked above it.
            auto *cover = new Cover(&window);
            // Tells Qt that the cover fills its whole area, which lets it leave that area out of
            // what the widget below has to paint.
            cover->setAttribute(Qt::WA_OpaquePaintEvent);
            cover->setGeometry(cover_at);
        }
        window.show();
        ASSERT_TRUE(paints(patterned)) << c.name;
        // Forgets the paints caused by showing the window; only those of the update are compared.
        patterned->clip_rects.clear();
        patterned->painted = QRegion();

        patterned->update();
        ASSERT_TRUE(paints(patterned)) << c.name;

        EXPECT_EQ(patterned->clip_rects, c.clip_rects) << c.name;
        const QRegion expected
            = c.covered ? QRegion(window.rect()) - cover_at : QRegion(window.rect());
        EXPECT_EQ(patterned->painted, expected) << c.name;
        // The window shows the pattern wherever the cover is not.
        const QImage *shown = dynamic_cast<QImage *>(window.backingStore()->paintDevice());
        // Pixels can be read back only where the backing store paints into a QImage.
        ASSERT_NE(shown, nullptr) << c.name;
        int wrong = 0;
        for (int y = 0; y < window.height(); ++y)
            for (int x = 0; x < window.width(); ++x) {
                const bool hidden = c.covered && cover_at.contains(x, y);
                const QRgb want = hidden ? qRgb(0, 0, 0) : Patterned::pixel(x, y);
                // The alpha byte is masked off, and mismatches are summed so that a bad picture
                // gives one failure, not up to 60000.
                wrong += (shown->pixel(x, y) & 0xffffff) != (want & 0xffffff);
            }
        EXPECT_EQ(wrong, 0) << c.name;
    }
}

TEST(RectPaint, IsMadeOncePerWidget)
{
    QWidget widget;
    host::RectPaint::install(&widget);
    host::RectPaint::install(&widget);
    // Filters are counted as children of the widget, so the second install must not have added
    // another.
    EXPECT_EQ(widget.findChildren<host::RectPaint *>().size(), 1);
}
