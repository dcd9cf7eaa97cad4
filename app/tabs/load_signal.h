#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace velok::tabs {

// A single-value watch cell: it always holds the last published value, any number of watchers
// may follow it, and every watch ends when the owner drops the cell.
class LoadSignal
{
public:
    struct State
    {
        std::mutex mutex;
        bool value = true;
        std::uint64_t version = 0;
        bool closed = false;
        std::uint64_t next_listener = 0;
        std::vector<std::pair<std::uint64_t, std::function<void()>>> listeners;
    };

    explicit LoadSignal(bool initial = true)
        : m_state(std::make_shared<State>())
    {
        m_state->value = initial;
    }
    LoadSignal(const LoadSignal &) = delete;
    LoadSignal &operator=(const LoadSignal &) = delete;
    LoadSignal(LoadSignal &&) = default;
    LoadSignal &operator=(LoadSignal &&) = default;
    ~LoadSignal() { close(); }

    void publish(bool value)
    {
        update([value](State &s) {
            s.value = value;
            ++s.version;
        });
    }
    bool value() const
    {
        std::lock_guard g(m_state->mutex);
        return m_state->value;
    }
    const std::shared_ptr<State> &state() const { return m_state; }

private:
    template <class F> void update(F change)
    {
        if (!m_state)
            return;
        std::vector<std::function<void()>> wake;
        {
            std::lock_guard g(m_state->mutex);
            change(*m_state);
            for (auto &l : m_state->listeners)
                wake.push_back(l.second);
        }
        // Listeners run outside the cell's lock; they only post a wake-up.
        for (auto &fn : wake)
            fn();
    }
    void close()
    {
        update([](State &s) { s.closed = true; });
    }

    std::shared_ptr<State> m_state;
};

// One watcher of a cell. The value held when the watch starts counts as seen.
class LoadWatch
{
public:
    LoadWatch() = default;
    explicit LoadWatch(std::shared_ptr<LoadSignal::State> state)
        : m_state(std::move(state))
    {
        if (!m_state)
            return;
        std::lock_guard g(m_state->mutex);
        m_seen = m_state->version;
    }

    bool valid() const { return m_state != nullptr; }
    // A value was published since the watch started or since `mark_seen`.
    bool changed() const
    {
        if (!m_state)
            return false;
        std::lock_guard g(m_state->mutex);
        return m_state->version != m_seen;
    }
    void mark_seen()
    {
        if (!m_state)
            return;
        std::lock_guard g(m_state->mutex);
        m_seen = m_state->version;
    }
    bool value() const
    {
        if (!m_state)
            return false;
        std::lock_guard g(m_state->mutex);
        return m_state->value;
    }
    // The owner dropped the cell (the tab is gone).
    bool closed() const
    {
        if (!m_state)
            return true;
        std::lock_guard g(m_state->mutex);
        return m_state->closed;
    }

    // Calls `fn` (from the publishing thread) on every publication and on close; the returned
    // id removes it again.
    std::uint64_t listen(std::function<void()> fn)
    {
        if (!m_state)
            return 0;
        std::lock_guard g(m_state->mutex);
        const auto id = ++m_state->next_listener;
        m_state->listeners.emplace_back(id, std::move(fn));
        return id;
    }
    void unlisten(std::uint64_t id)
    {
        if (!m_state || id == 0)
            return;
        std::lock_guard g(m_state->mutex);
        std::erase_if(m_state->listeners, [id](const auto &l) { return l.first == id; });
    }

private:
    std::shared_ptr<LoadSignal::State> m_state;
    std::uint64_t m_seen = 0;
};

} // namespace velok::tabs
