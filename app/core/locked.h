/*
 * Pairs a value with the mutex that guards it. Outside code works on the value through a Guard,
 * which keeps the mutex locked for its lifetime, or copies and replaces it whole with get and set.
 */
#pragma once

#include <mutex>
#include <utility>

namespace velok::core {

// A value behind a lock of its own.
template <class T> class Locked
{
public:
    Locked() = default;
    explicit Locked(T value)
        : m_value(std::move(value))
    { }

    class Guard
    {
    public:
        Guard(std::mutex &m, T &v)
            : m_lock(m)
            , m_value(v)
        { }
        T &operator*() { return m_value; }
        T *operator->() { return &m_value; }

    private:
        std::unique_lock<std::mutex> m_lock;
        T &m_value;
    };

    // The mutex is not recursive, so a thread holding a Guard must not call lock, get or set on
    // the same object.
    Guard lock() { return Guard(m_mutex, m_value); }

    // A copy taken under the lock.
    T get()
    {
        std::lock_guard g(m_mutex);
        return m_value;
    }
    void set(T value)
    {
        std::lock_guard g(m_mutex);
        m_value = std::move(value);
    }

private:
    std::mutex m_mutex;
    T m_value {};
};

} // namespace velok::core
