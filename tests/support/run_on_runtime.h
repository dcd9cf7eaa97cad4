#pragma once

#include <qcoro/qcorotask.h>

#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <optional>

#include "core/locked.h"
#include "host/runtime.h"
#include "support/temp_folder.h"

namespace velok::test {

// Runs a coroutine on the runtime thread and waits here, the main loop turning; nothing when it
// gives no value in time (the failure is recorded).
template <class T>
std::optional<T> run_on_runtime(std::function<QCoro::Task<T>()> make, int timeout_ms = 30000)
{
    auto box = std::make_shared<core::Locked<std::optional<T>>>();
    host::Runtime::instance().spawn([make, box]() -> QCoro::Task<void> {
        auto task = make();
        T value = co_await task;
        box->set(std::move(value));
    });
    EXPECT_TRUE(wait_until([&] { return box->lock()->has_value(); }, timeout_ms));
    return box->get();
}

// The same for a coroutine without a value.
inline void run_on_runtime_void(std::function<QCoro::Task<void>()> make, int timeout_ms = 30000)
{
    run_on_runtime<bool>(
        [make]() -> QCoro::Task<bool> {
            auto task = make();
            co_await task;
            co_return true;
        },
        timeout_ms);
}

} // namespace velok::test
