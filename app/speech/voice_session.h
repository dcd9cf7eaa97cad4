#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"
#include "core/result.h"
#include "core/source_text.h"
#include "speech/translation_service.h"

namespace velok::speech {

struct VoiceState;

// The message of a start without an engine program.
inline constexpr std::string_view k_engine_missing
    = core::source_text("Движок перевода не найден: соберите его командой ./velok.sh build");
// The message of a start that asks for translation on the computer from an engine that cannot
// make it: {0} is the engine's reason.
inline constexpr std::string_view k_local_translation_unavailable
    = core::source_text("Перевод на компьютере недоступен: {0}");
// The error event when the engine's output ends while its session is current.
inline constexpr std::string_view k_engine_ended = core::source_text("Движок перевода завершился");

// ZARN_E2E and VELOK_VOICE_TEST both present, unless the self-test has said otherwise.
bool voice_test_mode();
// The self-test's word on the engine's test mode, for the sessions started after it; none gives
// the environment's back.
void set_voice_test_mode(std::optional<bool> on);

// The page calls of the session's tab.
std::string page_voice_start(double duck, double volume);
std::string page_voice_mix(double duck, double volume);
inline constexpr char k_page_voice_stop[] = "window.__vkVoice && window.__vkVoice.stop()";

// `voice_start` after its probe: starts the engine on the tab (the active tab of `window`
// when none is given), stopping the running session first. {"ok": true, "tab", "cloud"}, or
// {"ok": false, "missing": [...]}, or a message. With `replacing`, the start goes on only while
// that session number is still the current one (a restart), else it does nothing and gives null.
core::Result<json> start_voice_session(const std::shared_ptr<VoiceState> &state,
    std::optional<std::uint32_t> tab, bool local, const std::string &window,
    std::optional<std::uint64_t> replacing = std::nullopt);

// Whether the translation service's origin answers a HEAD within the probe's limit.
inline constexpr std::chrono::milliseconds k_probe_limit { 5000 };
QCoro::Task<bool> translation_service_online(ServiceClient client);

// `voice_start`: the probe of the translation service first when it will translate there
// ({"ok": false, "offline": true} when it does not answer).
QCoro::Task<core::Result<json>> voice_start(std::shared_ptr<VoiceState> state,
    std::optional<std::uint32_t> tab, bool local, std::string window);

// Ends the session, if any (the page script of `keep_page_of` keeps running); always emits
// "voice:session".
void stop_voice_session(
    const std::shared_ptr<VoiceState> &state, std::optional<std::uint32_t> keep_page_of);

// At the program's exit: ends the session as a stop does, waits for its engine to end within
// its grace time (killed after it) and for the engine's reader, then closes the ports, so that
// nothing of the voice side reaches into the program once it has gone.
void end_voice_session_at_exit(const std::shared_ptr<VoiceState> &state);

// Ends the session only when it runs on this tab (tested and taken in one hold).
void stop_voice_session_on_tab(const std::shared_ptr<VoiceState> &state, std::uint32_t tab);

// {"session": null} or {"session": {"tab", "status"}}, emitted as "voice:session".
json voice_session_payload(VoiceState &state);
void emit_voice_session(VoiceState &state);

// After a settings change or a finished download: restarts the session on its tab when the
// configuration the settings give now differs from the one it runs with.
void restart_voice_session(const std::shared_ptr<VoiceState> &state);

// Sends the new mix to the session's tab, then runs the restart check.
void apply_voice_mix(const std::shared_ptr<VoiceState> &state);

// `voice_page_state` from a tab page: "voice:page" {"state", "tab"} when the caller is the
// session's tab; anything else is ignored.
void relay_voice_page_state(VoiceState &state, const std::string &caller_label, const json &page);

// `mic_state` from a tab page: the tab joins or leaves the pages that hold the microphone;
// "mic:update" goes to the UI only when that set changed.
void mic_state(VoiceState &state, const std::string &caller_label, bool active);
void set_mic_state(VoiceState &state, std::uint32_t tab, bool active);

// `voice_audio`: queues the body as audio when it comes from the session's tab and is 4 bytes
// to 1 MiB, a multiple of 4. Anything else is ignored.
void queue_page_audio(VoiceState &state, const std::string &caller_label, const json &body);

} // namespace velok::speech
