#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/json.h"
#include "speech/frame_queue.h"
#include "speech/translation_service.h"

namespace velok::speech {

// Errors of the service are shown at most this often per session.
inline constexpr std::chrono::seconds k_cloud_error_spacing { 20 };

// What a session's translator works with, its own for as long as it runs.
struct CloudTranslator
{
    ServiceClient client;
    std::string target; // the settings' target when the session started
    std::shared_ptr<VoiceFrameQueue> queue; // the session's engine input
    std::uint32_t tab = 0;
    std::function<void(std::string_view event, const json &payload)> report;
    std::function<std::chrono::steady_clock::time_point()> now
        = [] { return std::chrono::steady_clock::now(); };
};

// The 'T' payload for a heard phrase and its translation: members in ascending key order,
// "ms" the service's time plus the phrase's own when that is a whole number.
std::string cloud_translation_payload(
    const json &heard, const std::string &translated, std::uint64_t service_ms);

// Starts the session's translator on a thread of its own: heard phrases are translated one at
// a time in the order they came and go back to the engine as 'T' frames. The returned function
// queues a phrase without waiting; when its last copy is gone the translator finishes what is
// queued and ends.
std::function<void(const json &heard)> spawn_cloud_translator(CloudTranslator translator);

} // namespace velok::speech
