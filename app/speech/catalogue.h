#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velok::speech {

// The languages the voice features offer, in display order.
struct VoiceLanguage
{
    std::string_view code;
    std::string_view name; // Russian
};
std::span<const VoiceLanguage> voice_languages();
// Exact, case-sensitive.
bool is_voice_language(std::string_view code);

// One file of a model: its hub repository ("account/name") and its path there, which is also
// its path under the model's folder.
struct ModelFile
{
    std::string repo;
    std::string path;
};

struct VoiceModel
{
    std::string id;
    std::string name;
    std::string note; // Russian
    std::string license;
    std::vector<ModelFile> files;
    unsigned mb = 0;
};

std::span<const VoiceModel> asr_models();
std::span<const VoiceModel> mt_models();
const VoiceModel &speaker_model();

const VoiceModel *find_asr_model(std::string_view id);
const VoiceModel *find_mt_model(std::string_view id);
// "asr", "mt" or "spk"; every other kind (voices included) has no rows.
const VoiceModel *find_voice_model(std::string_view kind, std::string_view id);

// The hub account that publishes the voices (each a repository named by its id), the Whisper
// models and the speaker model.
inline constexpr char k_voice_hub_account[] = "csukuangfj";

// The speaker model's one file, under models/spk/campplus.
inline constexpr char k_speaker_model_file[]
    = "3dspeaker_speech_campplus_sv_zh_en_16k-common_advanced.onnx";
// The phoneme data every voice shares, under models/tts, and the file that marks it present.
inline constexpr char k_phoneme_folder[] = "espeak-ng-data";
inline constexpr char k_phoneme_marker[] = "phontab";

// "vits-piper-", 11 to 79 bytes of ASCII letters, digits, "-", "_" and ".".
bool valid_voice_id(std::string_view id);
// "male" or "female" by the voice name inside the id; none for a name in neither list.
std::optional<std::string> piper_voice_gender(std::string_view id);
// The built-in voice of a language for one gender ("male" or "female").
std::optional<std::string> builtin_gender_voice(std::string_view language, std::string_view gender);
// The built-in default voice of a language.
std::optional<std::string> builtin_default_voice(std::string_view language);
// The second built-in voice of a language and gender.
std::optional<std::string> extra_gender_voice(std::string_view language, std::string_view gender);
// The voice's id without its leading "vits-piper-", however often it repeats.
std::string voice_display_name(std::string_view id);
// True when the id names a voice of the language ("vits-piper-" + code + "_").
bool voice_of_language(std::string_view id, std::string_view language);

// Where things lie under the models folder.
std::filesystem::path model_dir(
    const std::filesystem::path &models, std::string_view kind, std::string_view id);
std::filesystem::path voice_dir(const std::filesystem::path &models, std::string_view voice);
std::filesystem::path phoneme_dir(const std::filesystem::path &models);

// The files of the row that are no regular files under models/<kind>/<id>, as the row names
// them; none missing: the model is installed.
std::vector<std::string> missing_model_files(
    const std::filesystem::path &models, std::string_view kind, const VoiceModel &row);
bool model_installed(
    const std::filesystem::path &models, std::string_view kind, const VoiceModel &row);
// Which of the voice's model.onnx and tokens.txt and the shared phoneme marker
// ("espeak-ng-data/phontab") are no regular files; none missing: the voice is installed.
std::vector<std::string> missing_voice_files(
    const std::filesystem::path &models, std::string_view voice);
bool voice_installed(const std::filesystem::path &models, std::string_view voice);

} // namespace velok::speech
