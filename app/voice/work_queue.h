#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>

namespace velok::voice {

// A queue between one producer thread or two and one consumer: items queued before close()
// are still handed out; an empty closed queue answers nothing.
template <class T> class WorkQueue
{
public:
    void push(T item)
    {
        {
            std::lock_guard guard(m_lock);
            m_items.push_back(std::move(item));
        }
        m_ready.notify_one();
    }

    // Appends, then drops the oldest items beyond `limit` (0: no limit), calling `dropped` for
    // each with the queue still locked, so that a report of the drop comes before any later pop.
    template <class Dropped> void push_bounded(T item, size_t limit, Dropped &&dropped)
    {
        {
            std::lock_guard guard(m_lock);
            m_items.push_back(std::move(item));
            if (limit != 0) {
                while (m_items.size() > limit) {
                    T oldest = std::move(m_items.front());
                    m_items.pop_front();
                    dropped(oldest);
                }
            }
        }
        m_ready.notify_one();
    }

    std::optional<T> pop()
    {
        std::unique_lock guard(m_lock);
        m_ready.wait(guard, [this] { return !m_items.empty() || m_closed; });
        if (m_items.empty())
            return std::nullopt;
        T item = std::move(m_items.front());
        m_items.pop_front();
        return item;
    }

    void close()
    {
        {
            std::lock_guard guard(m_lock);
            m_closed = true;
        }
        m_ready.notify_all();
    }

    size_t size()
    {
        std::lock_guard guard(m_lock);
        return m_items.size();
    }

private:
    std::mutex m_lock;
    std::condition_variable m_ready;
    std::deque<T> m_items;
    bool m_closed = false;
};

} // namespace velok::voice
