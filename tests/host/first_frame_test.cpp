// The first frame with content of a web view is told once: not for a page that shows its
// background alone, and not again for later frames.
#include <QApplication>
#include <QElapsedTimer>
#include <QThread>
#include <QWebEnginePage>
#include <QWebEngineView>

#include <functional>
#include <gtest/gtest.h>

#include "host/first_frame.h"
#include "support/page_frames.h"

using namespace velok;

namespace {

bool wait_until(const std::function<bool()> &done, int ms = 30000)
{
    QElapsedTimer waited;
    waited.start();
    while (!done() && waited.elapsed() < ms) {
        QApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(2);
    }
    return done();
}

// Sets the page's title after it has drawn three more frames; true once that title shows.
bool frames_drawn(QWebEngineView &view, const QString &title)
{
    view.page()->runJavaScript(
        test::after_frames_script(3, QStringLiteral("document.title = '%1'").arg(title)));
    return wait_until([&] { return view.title() == title; });
}

} // namespace

TEST(FirstFrame, IsToldOnceThePageShowsSomethingAndNotForItsBackgroundAlone)
{
    QWebEngineView view;
    view.resize(320, 200);
    int told = 0;
    host::on_first_frame_with_content(&view, [&] { ++told; });
    bool loaded = false;
    QObject::connect(&view, &QWebEngineView::loadFinished, [&](bool ok) { loaded = ok; });
    view.setHtml(QStringLiteral("<!doctype html><body style='margin:0;background:#fff'></body>"));
    view.show();
    ASSERT_TRUE(wait_until([&] { return loaded; }));
    ASSERT_TRUE(frames_drawn(view, QStringLiteral("blank")));
    // The frames of the empty page drawn: none of them showed anything.
    EXPECT_EQ(told, 0);

    view.page()->runJavaScript(QStringLiteral(
        "document.body.innerHTML = '<h1 style=\"color:#000\">Something to see</h1>'"));
    EXPECT_TRUE(wait_until([&] { return told > 0; }));
    view.page()->runJavaScript(QStringLiteral("document.body.style.background = '#036'"));
    ASSERT_TRUE(frames_drawn(view, QStringLiteral("later")));
    EXPECT_EQ(told, 1);
}
