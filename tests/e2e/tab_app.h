#pragma once

#include <gtest/gtest.h>

#include "e2e/app_process.h"
#include "e2e/page_driver.h"
#include "fakes/static_http_server.h"

namespace velok::test {

// The built program, a loopback server of fixture pages, and drivers of the UI page and of the
// tab that shows them; the program is asked to quit after each test.
class TabApp : public ::testing::Test
{
protected:
    void TearDown() override { EXPECT_EQ(app.stop(), 0); }

    StaticHttpServer server;
    int debug_port = 0;
    TempFolder root;
    AppProcess app { root };
    PageDriver ui;
    PageDriver tab;
};

} // namespace velok::test
