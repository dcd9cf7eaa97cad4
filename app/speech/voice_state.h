#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/locked.h"
#include "core/result.h"
#include "speech/frame_queue.h"
#include "speech/translation_service.h"
#include "speech/voice_settings.h"

namespace velok::os {
class ChildProcess;
}

namespace velok::speech {

// What the voice features need of the rest of the program. The program's own one reaches tab
// views and web views; tests put in a recording one.
class VoicePorts
{
public:
    virtual ~VoicePorts() = default;
    // The tab with this id, or the active tab of `window` when none is given ("No active tab",
    // "Tab N not found").
    virtual core::Result<std::uint32_t> find_tab(
        std::optional<std::uint32_t> id, const std::string &window)
        = 0;
    // Hands a script to the tab's page without waiting; false when the tab is gone.
    virtual bool run_in_tab(std::uint32_t tab, const std::string &script) = 0;
    // A voice event, for the UI web views and the popups only.
    virtual void emit_voice(std::string_view event, const json &payload) = 0;
    // An event for the UI web view "ui" alone.
    virtual void send_to_ui(std::string_view event, const json &payload) = 0;
    // A copy of the stored voice settings.
    virtual VoiceSettings voice_settings_snapshot() = 0;
    // The program's user agent and time limit for the translation service.
    virtual ServiceClient service_client() = 0;
    // The program is going away: every later call does nothing and finds nothing. A call under
    // way is waited for.
    virtual void close() { }
};

// How long the model hub may stay silent while a file comes, how long a listing or a search may
// take in all (a stalled hub fails the command instead of holding it), and how long making a
// connection to it may take.
struct HubLimits
{
    std::chrono::milliseconds idle { 60'000 };
    std::chrono::milliseconds request { 60'000 };
    std::chrono::milliseconds connect { 20'000 };
};

// One running download: its cancel flag, and its outcome for callers that wait for it.
struct DownloadRun
{
    std::atomic<bool> cancel { false };
    std::atomic<bool> finished { false };
    std::string error; // written before `finished`; empty: it succeeded
};

// One running session of the voice engine. While its start is under way it holds the slot
// without an engine (no child, no queue).
struct VoiceSession
{
    std::shared_ptr<os::ChildProcess> child;
    std::string status; // "loading", "running" or "error"
    json config; // what the 'C' frame carried
    std::shared_ptr<VoiceFrameQueue> queue;
    std::uint64_t number = 0;
    // Where heard phrases marked for translation go while the service translates; empty for
    // local translation. Dropping it ends the session's translator.
    std::function<void(const json &heard)> cloud_input;
    bool cloud = false; // translated through the service
    std::uint32_t tab = 0;
    bool local = false; // as `voice_start` was asked
    // Ready once the thread that reads the engine's output has ended.
    std::shared_future<void> read_out;
};

// The voice part of the application state.
struct VoiceState
{
    std::filesystem::path models;
    std::shared_ptr<VoicePorts> ports;
    // At most one session; its number tells an old engine's frames apart.
    core::Locked<std::optional<VoiceSession>> session;
    std::atomic<std::uint64_t> session_counter { 0 };
    // Starts (and restarts) run one at a time, so a slot is never filled twice.
    std::mutex start_mutex;
    // Held while a session's speech is checked and sent to its page, and while a stop's call
    // goes to the page: a stop that took the session is never followed by its engine's speech.
    std::mutex page_gate;
    // Running downloads by key ("asr:whisper-base", "tts:<voice>").
    core::Locked<std::map<std::string, std::shared_ptr<DownloadRun>>> downloads;
    HubLimits hub_limits;
    // Voice ids the hub listed per language.
    core::Locked<std::map<std::string, std::vector<std::string>>> voice_lists;
    // Tabs whose pages hold the microphone.
    core::Locked<std::set<std::uint32_t>> mic_pages;
};

std::shared_ptr<VoiceState> load_voice_state(
    std::filesystem::path models, std::shared_ptr<VoicePorts> ports);

} // namespace velok::speech
