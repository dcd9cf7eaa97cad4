#include "agent/llm_aborts.h"

namespace velok::agent {

void AbortHandle::fire()
{
    // The waker only posts, so it runs under the lock: once `set_waker(nullptr)` has returned,
    // no call of the old waker is under way.
    std::lock_guard g(m_mutex);
    if (m_fired)
        return;
    m_fired = true;
    if (m_waker)
        m_waker();
}

bool AbortHandle::fired() const
{
    std::lock_guard g(m_mutex);
    return m_fired;
}

void AbortHandle::set_waker(std::function<void()> waker)
{
    std::lock_guard g(m_mutex);
    m_waker = std::move(waker);
}

std::shared_ptr<AbortHandle> LlmAborts::register_request(const std::string &id)
{
    auto handle = std::make_shared<AbortHandle>();
    std::lock_guard g(m_mutex);
    m_entries[id] = handle;
    return handle;
}

void LlmAborts::remove(const std::string &id)
{
    std::lock_guard g(m_mutex);
    m_entries.erase(id);
}

void LlmAborts::abort_llm_request(const std::string &id)
{
    std::shared_ptr<AbortHandle> handle;
    {
        std::lock_guard g(m_mutex);
        auto it = m_entries.find(id);
        if (it == m_entries.end())
            return;
        handle = it->second;
    }
    handle->fire();
}

bool LlmAborts::contains(const std::string &id) const
{
    std::lock_guard g(m_mutex);
    return m_entries.count(id) > 0;
}

} // namespace velok::agent
