#include "kernel/script_result.h"

namespace velok::kernel {

ScriptResultSlot::ScriptResultSlot()
{
    m_sender.emplace();
    m_future = m_sender->future();
    m_sender->start();
}

ScriptResultSlot::~ScriptResultSlot()
{
    std::lock_guard g(m_mutex);
    if (m_sender)
        m_sender->finish(); // finished without a result: the channel is closed
}

void ScriptResultSlot::deliver(ScriptResult result)
{
    std::lock_guard g(m_mutex);
    if (!m_sender)
        return;
    m_sender->addResult(std::move(result));
    m_sender->finish();
    m_sender.reset();
}

std::optional<ScriptResult> take_script_result(const QFuture<ScriptResult> &receiver)
{
    if (!receiver.isFinished() || receiver.resultCount() == 0)
        return std::nullopt;
    return receiver.result();
}

} // namespace velok::kernel
