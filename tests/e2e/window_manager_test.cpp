#include <gtest/gtest.h>

#include "e2e/app_process.h"
#include "e2e/managed_display.h"
#include "e2e/page_driver.h"

using namespace velok;
using namespace velok::test;

// The caption's maximise button toggles the frameless window, and the page's idea of it (the
// body mark and the button's title) follows the window manager's answer.
TEST(WindowManager, CaptionMaximiseToggleAndIsMaximised)
{
    ManagedDisplay x;
    if (const QString why = x.start(); !why.isEmpty())
        GTEST_SKIP() << why.toStdString();

    TempFolder root;
    AppProcess app(root);
    const int port = free_local_port();
    ASSERT_NE(port, 0);
    app.env().insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    app.env().insert(QStringLiteral("DISPLAY"), x.display());
    app.env().insert(
        QStringLiteral("QTWEBENGINE_REMOTE_DEBUGGING"), QStringLiteral("127.0.0.1:%1").arg(port));
    app.start();
    ASSERT_TRUE(app.wait_for_output(QStringLiteral("main window shown"), 30000))
        << app.output().toStdString();
    PageDriver page;
    ASSERT_TRUE(page.connect(port, QStringLiteral("velok://app/index.html"))) << page.last_error();
    ASSERT_TRUE(page.wait_for(QStringLiteral("document.body.classList.contains('frameless') && "
                                             "!document.querySelector('#winctl').hidden")))
        << page.last_error();

    const QString state
        = QStringLiteral("__VELOK__.window.isMaximized().then((m) => [m, "
                         "document.body.classList.contains('maximized'),"
                         " document.querySelector('#win-max').title, innerWidth, innerHeight])");
    const json restored = json::array({ false, false, "Maximise", 1400, 900 });
    const json maximised = json::array({ true, true, "Restore", 1600, 1000 });
    auto reaches = [&](const json &want) {
        return wait_until(
            [&] {
                std::optional<json> v = page.eval(state, 3000);
                return v && *v == want;
            },
            20000);
    };
    ASSERT_TRUE(reaches(restored)) << page.eval(state).value_or(json()).dump();

    const struct
    {
        const char *how;
        const char *script;
    } presses[] = {
        { "caption button", "document.querySelector('#win-max').click()" },
        // A double click on the tab strip's empty space, as the drag region reports it.
        { "double click on the strip",
            "document.querySelector('#tabstrip').dispatchEvent(new MouseEvent('mousedown',"
            " { button: 0, detail: 2, bubbles: true }))" },
    };
    for (const auto &p : presses) {
        ASSERT_TRUE(page.eval(QString::fromUtf8(p.script))) << page.last_error();
        EXPECT_TRUE(reaches(maximised))
            << p.how << ": " << page.eval(state).value_or(json()).dump();
        ASSERT_TRUE(page.eval(QString::fromUtf8(p.script))) << page.last_error();
        EXPECT_TRUE(reaches(restored)) << p.how << ": " << page.eval(state).value_or(json()).dump();
    }
    EXPECT_EQ(app.stop(), 0);
}
