#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "speech/voice_state.h"

namespace velok::speech::test {

// Ports that record what the voice side does: the events it emits and the scripts it hands to
// tab pages. Tabs 1 and 2 exist, tab 1 is active.
class FakePorts : public VoicePorts
{
public:
    struct Emitted
    {
        std::string event;
        json payload;
    };

    core::Result<std::uint32_t> find_tab(
        std::optional<std::uint32_t> id, const std::string &) override
    {
        std::lock_guard g(m_mutex);
        if (!id) {
            if (!active)
                return core::fail("No active tab");
            return *active;
        }
        if (!tabs.count(*id))
            return core::fail("Tab " + std::to_string(*id) + " not found");
        return *id;
    }

    bool run_in_tab(std::uint32_t tab, const std::string &script) override
    {
        std::lock_guard g(m_mutex);
        if (!tabs.count(tab))
            return false;
        scripts.emplace_back(tab, script);
        m_changed.notify_all();
        return true;
    }

    void emit_voice(std::string_view event, const json &payload) override
    {
        std::lock_guard g(m_mutex);
        emitted.push_back({ std::string(event), payload });
        m_changed.notify_all();
    }

    // Recorded among the other events, its name marked "ui-only ".
    void send_to_ui(std::string_view event, const json &payload) override
    {
        emit_voice("ui-only " + std::string(event), payload);
    }

    VoiceSettings voice_settings_snapshot() override
    {
        std::lock_guard g(m_mutex);
        return voice;
    }

    ServiceClient service_client() override { return { "Velok Test", std::chrono::seconds(5) }; }

    // Only noted: the recording goes on, so that a test sees what came after.
    void close() override { closed = true; }
    std::atomic<bool> closed { false };

    void set_settings(VoiceSettings s)
    {
        std::lock_guard g(m_mutex);
        voice = std::move(s);
    }

    std::vector<Emitted> events()
    {
        std::lock_guard g(m_mutex);
        return emitted;
    }
    std::vector<std::pair<std::uint32_t, std::string>> page_calls()
    {
        std::lock_guard g(m_mutex);
        return scripts;
    }

    // Waits until `done` holds over the events seen so far; the engine hears speech at its own
    // pace, which a machine busy with other tests slows several times over.
    bool wait_for(const std::function<bool(const std::vector<Emitted> &)> &done, int ms = 40000)
    {
        std::unique_lock g(m_mutex);
        if (m_changed.wait_for(g, std::chrono::milliseconds(ms), [&] { return done(emitted); }))
            return true;
        // What did come, for the failure's message.
        for (const Emitted &e : emitted)
            std::fprintf(stderr, "  seen: %s %s\n", e.event.c_str(), e.payload.dump().c_str());
        return false;
    }

    std::set<std::uint32_t> tabs { 1, 2 };
    std::optional<std::uint32_t> active = 1;

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    VoiceSettings voice;
    std::vector<Emitted> emitted;
    std::vector<std::pair<std::uint32_t, std::string>> scripts;
};

} // namespace velok::speech::test
