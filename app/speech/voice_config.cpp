/*
 * Turns a resolved VoiceChoice into the JSON configuration for the voice engine and compares two
 * such configurations. build_voice_config refuses unknown model ids first, then fills in paths,
 * voices and timing; a part that is switched off is written as null. It does not check that the
 * model files exist, except for the speaker model. same_voice_config tells whether two
 * configurations are equal without treating numbers of different kinds as the same.
 */
#include "speech/voice_config.h"

#include <algorithm>
#include <system_error>

#include "speech/catalogue.h"
#include "speech/voice_choice.h"
#include "speech/voice_modes.h"
#include "speech/voice_state.h"

namespace velok::speech {

namespace {

std::string path_text(const std::filesystem::path &p)
{
    return p.string();
}

// The model's first file whose path ends so; the folder itself when none does.
std::string file_ending(
    const std::filesystem::path &dir, const VoiceModel &row, std::string_view end)
{
    // Matching by ending allows file names with a prefix: "x-encoder.int8.onnx" is found for
    // "encoder.int8.onnx". The first match in the row's order wins.
    for (const ModelFile &f : row.files) {
        if (std::string_view(f.path).ends_with(end))
            return path_text(dir / f.path);
    }
    // Appending an empty path adds a trailing separator, so the folder "a/b" is given as "a/b/".
    return path_text(dir / "");
}

// The file names within a voice's folder are fixed, while "dataDir" is one folder shared by all
// voices. An unknown gender is passed as "".
json voice_config_entry(VoiceState &state, const std::string &voice, const std::string &gender,
    const VoiceSettings &settings)
{
    const auto dir = voice_dir(state.models, voice);
    return json { { "model", path_text(dir / "model.onnx") },
        { "tokens", path_text(dir / "tokens.txt") },
        { "dataDir", path_text(phoneme_dir(state.models)) }, { "speed", settings.speed },
        { "speaker", 0 }, { "gender", gender } };
}

// The id's prefix selects the kind. Anything unrecognised becomes "m2m100", so a new model family
// needs its own branch here.
std::string mt_kind(const std::string &id)
{
    if (id.starts_with("nllb"))
        return "nllb";
    if (id.starts_with("madlad"))
        return "madlad";
    return "m2m100";
}

} // namespace

core::Result<json> build_voice_config(VoiceState &state, const VoiceChoice &choice, bool test)
{
    const VoiceSettings &settings = choice.settings;
    const ResolvedVoiceSettings &r = choice.resolved;
    const VoiceModel *asr = choice.asr;
    // The speech model is checked first, so its message is the one given when both ids are
    // unknown.
    if (!asr)
        return core::fail("unknown speech model");
    // Looked up even when the service translates: an unknown id is a broken setting either way.
    const VoiceModel *mt = choice.mt;
    if (!mt)
        return core::fail("unknown translation model");
    const auto asr_dir = model_dir(state.models, "asr", asr->id);
    const auto mt_dir = model_dir(state.models, "mt", mt->id);

    // Stays null when the choice has no voice; "voices" is then an empty array, as the pool is
    // filled only when speaking.
    json tts = nullptr;
    json voices = json::array();
    if (choice.voice)
        tts = voice_config_entry(
            state, *choice.voice, piper_voice_gender(*choice.voice).value_or(""), settings);
    for (const VoicePick &p : choice.pool)
        voices.push_back(voice_config_entry(state, p.id, p.gender.value_or(""), settings));
    const bool speakers = choice.speakers;

    json config = json::object();
    config["asr"] = { { "encoder", file_ending(asr_dir, *asr, "encoder.int8.onnx") },
        { "decoder", file_ending(asr_dir, *asr, "decoder.int8.onnx") },
        { "tokens", file_ending(asr_dir, *asr, "tokens.txt") } };
    if (choice.local)
        config["mt"] = { { "kind", mt_kind(mt->id) }, { "dir", path_text(mt_dir) },
            { "spm", file_ending(mt_dir, *mt, ".model") }, { "beam", r.beam },
            { "repetitionPenalty", r.repetition_penalty } };
    else
        config["mt"] = nullptr;
    config["tts"] = std::move(tts);
    config["voices"] = std::move(voices);
    if (speakers) {
        const auto spk = model_dir(state.models, "spk", speaker_model().id) / k_speaker_model_file;
        std::error_code ec;
        // Null for "speakers" means the feature is off; an object whose "model" is null means it
        // is on but the file is not there. With the error code, a failed check counts as a missing
        // file and does not throw.
        config["speakers"] = { { "model",
            std::filesystem::is_regular_file(spk, ec) ? json(path_text(spk)) : json() } };
    } else {
        config["speakers"] = nullptr;
    }
    config["source"] = settings.source;
    config["target"] = settings.target;
    config["minSilence"] = r.min_silence;
    config["maxSpeech"] = r.max_speech;
    config["vadThreshold"] = settings.vad_threshold;
    config["maxBacklog"] = r.max_backlog;
    config["test"] = test;
    return config;
}

bool same_voice_config(const json &a, const json &b)
{
    // Must come before any comparison of values, since nlohmann's == holds 1 and 1.0 equal. The
    // recursion repeats it at each level, so a "beam" of 4 and one of 4.0 differ.
    if (a.type() != b.type())
        return false;
    switch (a.type()) {
    case json::value_t::object: {
        // Equal sizes, together with each member of a being found in b, prove that b has no extra
        // members.
        if (a.size() != b.size())
            return false;
        for (const auto &[k, v] : a.items()) {
            auto it = b.find(k);
            if (it == b.end() || !same_voice_config(v, *it))
                return false;
        }
        return true;
    }
    case json::value_t::array:
        // Order counts: the same voices in another order make a different configuration.
        if (a.size() != b.size())
            return false;
        for (std::size_t i = 0; i < a.size(); ++i) {
            if (!same_voice_config(a[i], b[i]))
                return false;
        }
        return true;
    default:
        // Scalars of one kind: nlohmann compares unsigned, signed and float values across kinds,
        // which the type check above rules out.
        return a == b;
    }
}

} // namespace velok::speech
