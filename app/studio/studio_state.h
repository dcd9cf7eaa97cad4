#pragma once

#include <QString>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "core/json.h"
#include "core/locked.h"
#include "os/child_process.h"
#include "studio/studio_log.h"
#include "studio/studio_places.h"

namespace velok::settings {
struct SettingsStore;
}

namespace velok::studio {

// The studio's part of the application state: its key, the server this program started, the
// recent output of its children and whether an installation or a start runs. Built once at
// start-up and never torn down.
struct StudioState : std::enable_shared_from_this<StudioState>
{
    QString key_path; // "secure/studio-key", sealed
    core::Locked<std::string> key; // empty: none stored
    // Held while a new key is sealed and put in place, so the file and `key` always agree.
    std::mutex key_save;
    core::Locked<std::unique_ptr<os::ChildProcess>> process;
    core::Locked<StudioLog> log;
    std::atomic<bool> installing { false };
    std::atomic<bool> starting { false };

    // Wiring, set once by start-up before the state is shared.
    std::shared_ptr<core::Locked<settings::SettingsStore>> settings;
    // Delivers "studio:state" and "studio:log" to the UI.
    std::function<void(std::string_view event, const json &payload)> send_event;
    // The program's user agent for the installer's download.
    std::function<QString()> user_agent;
    // The server's port (fixed; the tests use a free one) and the wait for it to answer.
    quint16 port = k_studio_port;
    std::chrono::milliseconds start_limit { 180'000 };
};

// Reads the sealed "studio-key" (an older plain file is sealed on the way) into a new state.
// A missing or unreadable file gives an empty key; nothing is reported.
std::shared_ptr<StudioState> load_studio_key(const QString &key_path);

} // namespace velok::studio
