#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace velok::agent {

// A one-shot wake-up shared by the registry and one running request. Firing it while the
// request waits ends that wait; firing it earlier leaves a permit that the next wait finds.
// Firing twice is firing once. Safe from any thread; never waits for the request.
class AbortHandle
{
public:
    void fire();
    bool fired() const;
    // The request's wake-up, called by `fire` on the firing thread under the handle's lock (so it
    // must only post); cleared with nullptr.
    void set_waker(std::function<void()> waker);

private:
    mutable std::mutex m_mutex;
    bool m_fired = false;
    std::function<void()> m_waker;
};

// Running chat requests by the id their caller chose, compared byte for byte.
class LlmAborts
{
public:
    // A fresh handle under `id`; an entry already there is replaced and let go.
    std::shared_ptr<AbortHandle> register_request(const std::string &id);
    // Removes whatever handle is registered under `id`.
    void remove(const std::string &id);
    // Fires the handle under `id`, if any, and leaves the entry in place.
    void abort_llm_request(const std::string &id);
    bool contains(const std::string &id) const;

private:
    mutable std::mutex m_mutex;
    std::map<std::string, std::shared_ptr<AbortHandle>> m_entries;
};

} // namespace velok::agent
