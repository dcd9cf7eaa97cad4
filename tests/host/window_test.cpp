// The frame of a window without native decorations: grips along its edges resize it.
#include <QApplication>
#include <QMouseEvent>

#include <gtest/gtest.h>
#include <vector>

#include "host/app_host.h"
#include "host/resize_border.h"
#include "host/scene_graph.h"
#include "host/scheme.h"
#include "host/webview.h"
#include "host/window.h"
#include "support/temp_folder.h"

using namespace velok;
using host::ResizeGrip;

namespace {

// Runs during static initialisation, before main, because Qt WebEngine needs custom schemes
// registered before the application object is created. The bool exists to give the call an
// initialiser to run from.
const bool g_scheme = [] {
    host::register_app_scheme();
    return true;
}();

// The local position is worked out again from the global one on each call, so it stays right when
// a grip has moved with its window. buttons is the state after the event, hence NoButton on
// release. sendEvent delivers at once, so callers can check the geometry on the next line.
void send_mouse(QWidget *target, QEvent::Type type, QPoint global, Qt::MouseButtons buttons)
{
    QMouseEvent event(type, target->mapFromGlobal(QPointF(global)), QPointF(global), Qt::LeftButton,
        buttons, Qt::NoModifier);
    QApplication::sendEvent(target, &event);
}

} // namespace

TEST(ResizeBorder, DraggedEdgesMoveAndTheOthersStay)
{
    const QRect start(100, 50, 1000, 700);
    const QSize minimum(800, 500);
    const struct
    {
        const char *name;
        Qt::Edges edges;
        // Mouse travel since the press. The part across an undragged edge is ignored: { 50, 30 }
        // on the right edge widens by 50 and leaves the height at 700.
        QPoint delta;
        // QRect takes x, y, width, height. When the minimum stops a left or top edge, the opposite
        // edge must hold: 1000 - 600 = 400 is under 800, so the width becomes 800 and x is 1100 -
        // 800 = 300. In the last case the bottom stays at 750, so the top ends at 250.
        QRect after;
    } cases[] = {
        { "right edge out", Qt::RightEdge, { 50, 30 }, QRect(100, 50, 1050, 700) },
        { "left edge out", Qt::LeftEdge, { -30, 0 }, QRect(70, 50, 1030, 700) },
        { "top-left corner in", Qt::TopEdge | Qt::LeftEdge, { 40, 20 }, QRect(140, 70, 960, 680) },
        { "bottom edge past the minimum", Qt::BottomEdge, { 0, -400 }, QRect(100, 50, 1000, 500) },
        { "left edge past the minimum", Qt::LeftEdge, { 600, 0 }, QRect(300, 50, 800, 700) },
        { "top-right corner both ways", Qt::TopEdge | Qt::RightEdge, { -500, 900 },
            QRect(100, 250, 800, 500) },
    };
    for (const auto &c : cases)
        EXPECT_EQ(host::resized_geometry(start, c.edges, c.delta, minimum), c.after) << c.name;

    // The grips cover the border and nothing inside it.
    for (const host::Grip &g : host::resize_grips({ 1400, 900 })) {
        // An empty rectangle intersects nothing, so without this check a grip of no size would
        // pass the next one.
        EXPECT_FALSE(g.rect.isEmpty());
        // The inner rectangle is the 1400 x 900 window less 5 px on each side, so a grip may be at
        // most 5 px deep.
        EXPECT_FALSE(g.rect.intersects(QRect(5, 5, 1390, 890))) << int(g.edges);
    }
}

TEST(ResizeBorder, GripsStayAboveWebViewsAndResizeTheWindow)
{
    host::AppHost app(context::AssetTable({}, {}));
    host::WindowOptions opts;
    opts.label = QStringLiteral("main");
    opts.size = { 1000, 700 };
    opts.min_size = { 800, 500 };
    opts.frameless = true;
    host::HostWindow *window = app.create_window(opts);
    host::WebViewOptions view_opts;
    view_opts.label = QStringLiteral("ui");
    view_opts.fill = true;
    host::WebView *view = app.add_child_webview(window, view_opts);
    ASSERT_TRUE(view);
    window->show();
    // A child added later, as a popup or a tab is, goes under the grips too.
    view_opts.label = QStringLiteral("later");
    view_opts.fill = false;
    // 900 + 100 reaches the right edge of the 1000 px window, so this view overlaps the place
    // where the right grip is looked up.
    view_opts.geometry = QRect(900, 0, 100, 700);
    ASSERT_TRUE(app.add_child_webview(window, view_opts));

    // childAt gives the topmost visible child, so the cast yields null when a web view lies on
    // top. One helper thus serves to prove both presence and absence.
    auto grip_at = [&](QPoint p) { return qobject_cast<ResizeGrip *>(window->childAt(p)); };
    const struct
    {
        QPoint at;
        Qt::Edges edges;
    } points[] = {
        { { 998, 350 }, Qt::RightEdge },
        { { 1, 350 }, Qt::LeftEdge },
        { { 500, 1 }, Qt::TopEdge },
        { { 500, 698 }, Qt::BottomEdge },
        { { 998, 698 }, Qt::BottomEdge | Qt::RightEdge },
        { { 2, 1 }, Qt::TopEdge | Qt::LeftEdge },
    };
    for (const auto &p : points) {
        ResizeGrip *grip = grip_at(p.at);
        ASSERT_TRUE(grip) << p.at.x() << "," << p.at.y();
        EXPECT_EQ(grip->edges(), p.edges);
    }
    EXPECT_FALSE(grip_at({ 500, 350 }));

    // Dragging the right edge 60 px out and the bottom 300 px in (stopped at the minimum).
    const QRect before = window->geometry();
    ResizeGrip *corner = grip_at({ 998, 698 });
    // Kept in global coordinates, because the grip itself moves as the window is resized during
    // the drag.
    const QPoint press = corner->mapToGlobal(QPoint(2, 2));
    send_mouse(corner, QEvent::MouseButtonPress, press, Qt::LeftButton);
    send_mouse(corner, QEvent::MouseMove, press + QPoint(60, -300), Qt::LeftButton);
    send_mouse(corner, QEvent::MouseButtonRelease, press + QPoint(60, -300), Qt::NoButton);
    // 1000 + 60 gives 1060; 700 - 300 = 400 is raised to the minimum of 500. The top-left corner
    // stays put.
    EXPECT_EQ(window->geometry(), QRect(before.topLeft(), QSize(1060, 500)));
    // The grips follow the new size.
    ASSERT_TRUE(grip_at({ 1058, 250 }));
    EXPECT_EQ(grip_at({ 1058, 250 })->edges(), Qt::RightEdge);

    // A maximised window has no edges to drag.
    window->showMaximized();
    // The window system may apply the new state later, so the test waits for it.
    ASSERT_TRUE(test::wait_until([&] { return window->isMaximized(); }));
    EXPECT_FALSE(grip_at({ window->width() - 2, 250 }));
    window->showNormal();
    ASSERT_TRUE(test::wait_until([&] { return grip_at({ window->width() - 2, 250 }); }));

    // A decorated window has no grips of its own.
    opts.label = QStringLiteral("decorated");
    opts.frameless = false;
    host::HostWindow *decorated = app.create_window(opts);
    EXPECT_TRUE(decorated->findChildren<ResizeGrip *>().isEmpty());
}

// A graphics processor is known by its device nodes; without one OpenGL runs on the processor.
TEST(SceneGraph, AGraphicsProcessorIsKnownByItsDeviceNodes)
{
    const struct
    {
        // Paths below the device folder. A dri folder without a card or render node does not
        // count, nor does nvidiactl without a numbered nvidia node.
        std::vector<const char *> nodes;
        bool gpu;
    } cases[] = {
        { {}, false },
        { { "null", "shm/x", "input/event0" }, false },
        { { "dri/by-path/x" }, false },
        { { "dri/renderD128" }, true },
        { { "dri/card0" }, true },
        { { "nvidia0", "nvidiactl" }, true },
        { { "nvidiactl" }, false },
    };
    for (const auto &c : cases) {
        // A fresh folder per case plays the device folder, so nodes of one case cannot leak into
        // the next.
        test::TempFolder dev;
        std::string listed;
        for (const char *node : c.nodes) {
            dev.write(QString::fromUtf8(node), {});
            listed += std::string(node) + ' ';
        }
        EXPECT_EQ(host::has_gpu_device(dev.path()), c.gpu) << listed;
    }
}
