#pragma once

#include <qcoro/qcorotask.h>

#include <memory>
#include <optional>

#include "support/temp_folder.h"

namespace velok::test {

template <class T>
QCoro::Task<void> store_result(QCoro::Task<T> task, std::shared_ptr<std::optional<T>> out)
{
    T value = co_await std::move(task);
    out->emplace(std::move(value));
}

// Runs a coroutine on this thread's event loop until it gives its value; nothing when it gives
// none in time.
template <class T> std::optional<T> await_task(QCoro::Task<T> task, int timeout_ms = 20000)
{
    auto out = std::make_shared<std::optional<T>>();
    QCoro::Task<void> running = store_result(std::move(task), out);
    wait_until([&] { return out->has_value(); }, timeout_ms);
    return *out;
}

} // namespace velok::test
