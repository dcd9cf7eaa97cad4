#pragma once

#include <gtest/gtest.h>

#include "e2e/app_process.h"
#include "e2e/page_driver.h"

namespace velok::test {

// Starts the program and connects `ui` to its main window's page; `port` is the debugging port
// the program said it listens on. A failure carries the program's output or the driver's error.
inline ::testing::AssertionResult start_with_ui(AppProcess &app, PageDriver &ui, int &port)
{
    app.start();
    port = app.debug_port();
    if (port == 0)
        return ::testing::AssertionFailure() << "no debugging port: " << app.output().toStdString();
    if (!app.wait_for_output(QStringLiteral("ui loaded")))
        return ::testing::AssertionFailure() << "no UI page: " << app.output().toStdString();
    if (!ui.connect(port, QStringLiteral("velok://app/index.html")))
        return ::testing::AssertionFailure() << ui.last_error();
    return ::testing::AssertionSuccess();
}

} // namespace velok::test
