#pragma once

#include <qcoro/qcorotask.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "speech/voice_state.h"

namespace velok::speech {

// The model hub's base address, without a trailing "/": VELOK_MODEL_HUB_URL while ZARN_E2E is
// also set (read on every call), else the public hub.
std::string model_hub_url();
inline constexpr char k_hub_user_agent[] = "Velok App";

struct HubFile
{
    std::string path; // relative to the repository, "/" between names
    std::uint64_t size = 0; // 0: the listing gave none
    std::string sha256; // the content hash the listing gave for a stored file, else empty
};

// One element of a repository listing: a file with a text path, or none.
std::optional<HubFile> hub_file_entry(const json &element);
// The listing's body: its files in the hub's order, or why it is not a listing.
core::Result<std::vector<HubFile>> parse_hub_listing(std::string_view body);
// MODEL_HUB_URL/api/models/<repo>/tree/main?recursive=true, read and parsed.
QCoro::Task<core::Result<std::vector<HubFile>>> list_hub_repo_files(
    std::string repo, HubLimits limits = {});

// `relative` under `root` when it is a path of plain names ("/" between them): no root, drive,
// backslash, "." or ".."; none otherwise.
std::optional<std::filesystem::path> path_inside(
    const std::filesystem::path &root, std::string_view relative);

// Downloads every file of a catalogue model ("asr", "mt", "spk") or of a voice ("tts") into the
// models folder, with "voice:progress" events. A download of a key that is already running
// waits for it and gives its outcome.
QCoro::Task<core::Result<void>> download_voice_model(
    std::shared_ptr<VoiceState> state, std::string kind, std::string id);
// Sets the cancel flag of the running download with this key, if any.
void cancel_voice_download(VoiceState &state, const std::string &key);

// `voice_voices`: the language's voices as the hub lists them (asked once per run), as rows.
QCoro::Task<core::Result<json>> voice_voices(std::shared_ptr<VoiceState> state, std::string lang);
// The ids of a voice search reply that are voices of the language, in the reply's order.
std::vector<std::string> hub_voice_ids(const json &reply, std::string_view language);

} // namespace velok::speech
