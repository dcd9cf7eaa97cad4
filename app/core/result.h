/*
 * Carries the outcome of a call as a value. A Result is built implicitly from the wanted value or
 * from the Error that fail makes, so a function can return either one directly. Callers test ok()
 * first, since value() on a failure and error() on a success throw std::bad_variant_access.
 */
#pragma once

#include <string>
#include <utility>
#include <variant>

namespace velok::core {

// A failure carried as a value: one human-readable message.
struct Error
{
    std::string message;
};

inline Error fail(std::string message)
{
    return Error { std::move(message) };
}

// Either a value or one message string; nothing is thrown across module boundaries.
template <class T> class Result
{
public:
    Result(T value)
        : m_v(std::in_place_index<0>, std::move(value))
    { }
    Result(Error error)
        : m_v(std::in_place_index<1>, std::move(error))
    { }

    bool ok() const { return m_v.index() == 0; }
    explicit operator bool() const { return ok(); }

    T &value() & { return std::get<0>(m_v); }
    const T &value() const & { return std::get<0>(m_v); }
    // Lets the value be moved out of an expiring Result instead of copied.
    T &&value() && { return std::get<0>(std::move(m_v)); }
    T *operator->() { return &value(); }
    const T *operator->() const { return &value(); }
    T &operator*() { return value(); }
    const T &operator*() const { return value(); }

    const std::string &error() const { return std::get<1>(m_v).message; }

private:
    std::variant<T, Error> m_v;
};

// With no value to hold, a separate flag marks the failure, so an error with an empty message
// still counts as one.
template <> class Result<void>
{
public:
    Result() = default;
    Result(Error error)
        : m_error(std::move(error.message))
        , m_failed(true)
    { }
    bool ok() const { return !m_failed; }
    explicit operator bool() const { return ok(); }
    const std::string &error() const { return m_error; }

private:
    std::string m_error;
    bool m_failed = false;
};

} // namespace velok::core
