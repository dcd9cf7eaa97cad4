/*
 * Starts a command's coroutine on the runtime and blocks the calling test until its result arrives
 * in a shared, locked box. The wait runs the Qt event loop, so a body that needs the caller's
 * thread can still proceed.
 */
#include "support/task_command.h"

#include <gtest/gtest.h>

#include "core/locked.h"
#include "host/runtime.h"
#include "support/temp_folder.h"

namespace velok::test {

namespace {

using Box = std::shared_ptr<core::Locked<std::optional<kernel::CommandResult>>>;

// Takes its arguments by value: they live in the coroutine's frame, while the lambda that made it
// may be gone after the first suspension.
QCoro::Task<void> run_body(const kernel::BoundCommand *cmd, host::AppHost *app,
    kernel::AppState *state, QString label, json args, Box box)
{
    kernel::CommandContext ctx { *app, *state, label, QString(), QString() };
    auto body = cmd->task(ctx, args);
    kernel::CommandResult r = co_await body;
    box->set(std::move(r));
}

} // namespace

kernel::CommandResult run_task_command(host::AppHost &app, kernel::AppState &state,
    const char *name, json args, QString label, int timeout_ms)
{
    const kernel::BoundCommand *cmd = kernel::bound_command(name);
    EXPECT_TRUE(cmd && cmd->task) << name;
    if (!cmd || !cmd->task)
        return core::fail(std::string("no task command ") + name);
    // Shared, so that a body finishing after the timeout still has somewhere to write.
    auto box = std::make_shared<core::Locked<std::optional<kernel::CommandResult>>>();
    host::AppHost *app_ptr = &app;
    kernel::AppState *state_ptr = &state;
    host::Runtime::instance().spawn(
        [=] { return run_body(cmd, app_ptr, state_ptr, label, args, box); });
    EXPECT_TRUE(wait_until([&] { return box->lock()->has_value(); }, timeout_ms)) << name;
    auto r = box->get();
    return r ? *r : kernel::CommandResult(core::fail("no answer"));
}

} // namespace velok::test
