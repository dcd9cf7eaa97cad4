#pragma once

#include <qcoro/qcorotask.h>

#include <optional>
#include <utility>

namespace velok::speech {

// Runs the task to its end on this thread's own event loop and gives its value; unlike
// QCoro::waitFor, for values that have no empty form (core::Result).
template <class T> T wait_for_task(QCoro::Task<T> task)
{
    std::optional<T> out;
    auto keep = [](QCoro::Task<T> running, std::optional<T> &into) -> QCoro::Task<> {
        into.emplace(co_await std::move(running));
    };
    QCoro::waitFor(keep(std::move(task), out));
    return std::move(*out);
}

} // namespace velok::speech
