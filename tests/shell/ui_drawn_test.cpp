#include <QMetaObject>
#include <QObject>

#include <gtest/gtest.h>

#include "host/app_host.h"
#include "host/runtime.h"
#include "kernel/app_state.h"
#include "shell/ui_ready_commands.h"
#include "support/task_command.h"

using namespace velok;

// What the UI views have drawn is kept on the runtime's context, and goes with it: a runtime
// stopped and started again (as each test suite does, and the program at its end) keeps it on
// its own context, never on the one the first run took with it.
TEST(UiDrawn, TheDrawnViewsLiveOnTheRuntimeThatRuns)
{
    shell::register_shell_commands();
    host::AppHost app { context::AssetTable({}, {}) };
    kernel::AppState state;
    app.manage(&state);
    for (int run = 0; run < 3; ++run) {
        SCOPED_TRACE(run);
        host::Runtime::instance().start();
        for (const char *label : { "ui", "second-window" }) {
            const auto told = test::run_task_command(app, state, "ui_drawn", json::object(), label);
            EXPECT_TRUE(told.ok()) << told.error();
        }
        QObject *context = host::Runtime::instance().context();
        int kept = 0;
        QMetaObject::invokeMethod(
            context,
            [&] {
                kept = int(context
                               ->findChildren<QObject *>(
                                   QStringLiteral("drawn-views"), Qt::FindDirectChildrenOnly)
                               .size());
            },
            Qt::BlockingQueuedConnection);
        EXPECT_EQ(kept, 1);
        host::Runtime::instance().stop();
    }
}
