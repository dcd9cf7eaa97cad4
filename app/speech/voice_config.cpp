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
    for (const ModelFile &f : row.files) {
        if (std::string_view(f.path).ends_with(end))
            return path_text(dir / f.path);
    }
    return path_text(dir / "");
}

json voice_config_entry(VoiceState &state, const std::string &voice, const std::string &gender,
    const VoiceSettings &settings)
{
    const auto dir = voice_dir(state.models, voice);
    return json { { "model", path_text(dir / "model.onnx") },
        { "tokens", path_text(dir / "tokens.txt") },
        { "dataDir", path_text(phoneme_dir(state.models)) }, { "speed", settings.speed },
        { "speaker", 0 }, { "gender", gender } };
}

std::string mt_kind(const std::string &id)
{
    if (id.starts_with("nllb"))
        return "nllb";
    if (id.starts_with("madlad"))
        return "madlad";
    return "m2m100";
}

} // namespace

core::Result<json> build_voice_config(
    VoiceState &state, const VoiceSettings &settings, bool local, bool test)
{
    const ResolvedVoiceSettings r = resolve_voice_settings(settings);
    const VoiceModel *asr = find_asr_model(r.asr);
    if (!asr)
        return core::fail("unknown speech model");
    // Looked up even when the service translates: an unknown id is a broken setting either way.
    const VoiceModel *mt = find_mt_model(r.mt);
    if (!mt)
        return core::fail("unknown translation model");
    const auto asr_dir = model_dir(state.models, "asr", asr->id);
    const auto mt_dir = model_dir(state.models, "mt", mt->id);

    json tts = nullptr;
    json voices = json::array();
    bool speakers = false;
    if (settings.speak) {
        if (auto voice = default_voice_for_language(settings, state, settings.target))
            tts = voice_config_entry(
                state, *voice, piper_voice_gender(*voice).value_or(""), settings);
        if (settings.speakers) {
            for (const VoicePick &p : voices_for_language(state, settings, settings.target))
                voices.push_back(voice_config_entry(state, p.id, p.gender.value_or(""), settings));
            speakers = true;
        }
    }

    json config = json::object();
    config["asr"] = { { "encoder", file_ending(asr_dir, *asr, "encoder.int8.onnx") },
        { "decoder", file_ending(asr_dir, *asr, "decoder.int8.onnx") },
        { "tokens", file_ending(asr_dir, *asr, "tokens.txt") } };
    if (local)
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
    if (a.type() != b.type())
        return false;
    switch (a.type()) {
    case json::value_t::object: {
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
