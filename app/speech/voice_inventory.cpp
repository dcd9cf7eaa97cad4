/*
 * Reports what the voice features have and can use: machine capacity, models, voices, downloads
 * and the running session, all as JSON. voice_state_json takes one snapshot of the settings and
 * builds the whole report from it with the help of the smaller functions. The session and the
 * downloads are read under their own locks, each held only briefly. remove_voice_model is the one
 * function here that changes the disk, and it refuses while a session exists.
 */
#include "speech/voice_inventory.h"

#include <cmath>
#include <filesystem>
#include <limits>
#include <mutex>
#include <sched.h>
#include <sys/sysinfo.h>
#include <system_error>
#include <thread>

#include "core/source_text.h"
#include "speech/engine_pipes.h"
#include "speech/voice_choice.h"
#include "speech/voice_modes.h"
#include "speech/voice_state.h"

namespace velok::speech {

namespace {

// Keys have the form "kind:id", for example "tts:" followed by the voice's id. Callers must build
// them the same way or the download is not found.
bool downloading(VoiceState &state, const std::string &key)
{
    auto d = state.downloads.lock();
    return d->count(key) > 0;
}

json resolved_json(const ResolvedVoiceSettings &r)
{
    return json { { "asr", r.asr }, { "beam", r.beam }, { "maxSpeech", r.max_speech },
        { "minSilence", r.min_silence }, { "mt", r.mt },
        { "repetitionPenalty", r.repetition_penalty } };
}

json voice_language_list_json(VoiceState &state, const VoiceSettings &settings)
{
    json out = json::array();
    for (const VoiceLanguage &l : voice_languages()) {
        // The default voice stands for the language. Without one, "downloading" and "installed"
        // are false and "voice" is null.
        const auto voice = default_voice_for_language(settings, state, l.code);
        out.push_back({ { "code", std::string(l.code) },
            { "downloading", voice && downloading(state, "tts:" + *voice) },
            { "hasVoice", voice.has_value() },
            { "installed", voice && voice_installed(state.models, *voice) },
            { "name", std::string(l.name) }, { "voice", voice ? json(*voice) : json() } });
    }
    return out;
}

} // namespace

std::uint32_t ram_gb_of(double bytes)
{
    // Rounds to the nearest GiB: 16,000,000,000 bytes are about 14.9 GiB and give 15, while 400
    // MiB give 0.
    const double gb = std::round(bytes / double(1ull << 30));
    // Written as a negation so that NaN also ends here, along with zero and negative values.
    if (!(gb > 0))
        return 0;
    // Converting a double beyond the integer's range is undefined behaviour, so large values are
    // cut off before the cast.
    if (gb >= double(std::numeric_limits<std::uint32_t>::max()))
        return std::numeric_limits<std::uint32_t>::max();
    return std::uint32_t(gb);
}

// Measures once, on the first call, even when several threads ask together. Later changes to
// memory or CPU affinity are not seen.
SystemCapacity system_capacity()
{
    static std::once_flag once;
    static SystemCapacity measured;
    std::call_once(once, [] {
        struct sysinfo info
        {
        };
        // The kernel counts memory in units of mem_unit bytes, so the two are multiplied, as
        // doubles to avoid integer overflow. If the call fails, the memory size keeps its default.
        if (::sysinfo(&info) == 0)
            measured.ram_gb = ram_gb_of(double(info.totalram) * double(info.mem_unit));
        cpu_set_t set;
        CPU_ZERO(&set);
        unsigned cores = 0;
        // Counts the CPUs the calling thread may run on, which can be fewer than the machine has.
        // A failed call leaves zero, reported below as one core.
        if (sched_getaffinity(0, sizeof(set), &set) == 0)
            cores = unsigned(CPU_COUNT(&set));
        measured.cores = cores > 0 ? cores : 1;
    });
    return measured;
}

json voice_modes_json(const SystemCapacity &system)
{
    json out = json::array();
    for (const VoiceMode &m : voice_modes()) {
        // One GiB of slack: a 16 GiB mode fits a machine that reports 15.
        const bool fits = system.cores >= m.cores && std::uint64_t(system.ram_gb) + 1 >= m.ram_gb;
        out.push_back({ { "asr", std::string(m.asr) }, { "cores", m.cores }, { "fits", fits },
            { "id", std::string(m.id) }, { "mt", std::string(m.mt) },
            { "name", std::string(m.label) }, { "note", std::string(m.description) },
            { "ramGb", m.ram_gb } });
    }
    return out;
}

// The caller passes the resolved id as chosen, so the active row is the model in effect after the
// mode is applied.
json voice_model_entry_json(
    VoiceState &state, std::string_view kind, const VoiceModel &row, std::string_view chosen)
{
    return json { { "active", row.id == chosen },
        { "downloading", downloading(state, std::string(kind) + ":" + row.id) }, { "id", row.id },
        { "installed", model_installed(state.models, kind, row) }, { "license", row.license },
        { "mb", row.mb }, { "name", row.name }, { "note", row.note } };
}

json voice_pool_json(VoiceState &state, const std::vector<VoicePick> &pool)
{
    json out = json::array();
    for (const VoicePick &p : pool)
        out.push_back({ { "gender", p.gender ? json(*p.gender) : json() }, { "id", p.id },
            { "installed", voice_installed(state.models, p.id) } });
    return out;
}

json voice_state_json(
    VoiceState &state, const SystemCapacity &system, const core::Result<void> &local_translation)
{
    // A single copy serves the whole report, so its parts agree even if the settings change
    // meanwhile.
    const VoiceSettings settings = state.ports->voice_settings_snapshot();
    const ResolvedVoiceSettings r = resolve_voice_settings(settings);
    json session = nullptr;
    {
        // The block releases the session before the work below, which reads the disk and locks the
        // downloads.
        auto slot = state.session.lock();
        if (*slot)
            session = { { "cloud", (*slot)->cloud }, { "status", (*slot)->status },
                { "tab", (*slot)->tab } };
    }
    json asr = json::array();
    for (const VoiceModel &m : asr_models())
        asr.push_back(voice_model_entry_json(state, "asr", m, r.asr));
    json mt = json::array();
    for (const VoiceModel &m : mt_models())
        mt.push_back(voice_model_entry_json(state, "mt", m, r.mt));
    // Depends on the speakers setting alone, so the pool is shown even while speaking is off. The
    // "missing" list differs: resolve_voice_choice ignores speakers unless speaking is on.
    const std::vector<VoicePick> pool = settings.speakers
        ? voices_for_language(state, settings, settings.target)
        : std::vector<VoicePick> {};
    json out = json::object();
    out["asr"] = std::move(asr);
    out["available"] = true;
    out["engine"] = find_voice_helper().has_value();
    out["languages"] = voice_language_list_json(state, settings);
    // A translation model is missing only where the engine could use it.
    out["localTranslation"] = local_translation.ok();
    out["localTranslationError"]
        = local_translation ? json(nullptr) : json(local_translation.error());
    // With the "cloud" translator, or where local translation cannot run, the choice is not local
    // and no translation model is reported missing.
    out["missing"] = voice_models_state(state,
        resolve_voice_choice(
            state, settings, settings.translator != "cloud" && local_translation.ok()));
    out["modes"] = voice_modes_json(system);
    out["mt"] = std::move(mt);
    out["pool"] = voice_pool_json(state, pool);
    out["resolved"] = resolved_json(r);
    out["session"] = std::move(session);
    out["settings"] = serialize_voice_settings(settings);
    // There is a single speaker model, compared with its own id, so its row is always active.
    out["speakerModel"] = voice_model_entry_json(state, "spk", speaker_model(), speaker_model().id);
    out["system"] = { { "cores", system.cores }, { "ramGb", system.ram_gb } };
    return out;
}

core::Result<void> remove_voice_model(VoiceState &state, std::string_view kind, std::string_view id)
{
    std::filesystem::path folder;
    if (kind == "tts") {
        // Voice ids are not limited to a catalogue, so their form is checked before one becomes
        // part of a path that is deleted. For the other kinds the folder comes from the catalogue
        // row.
        if (!valid_voice_id(id))
            return core::fail("unknown model");
        folder = voice_dir(state.models, id);
    } else if (const VoiceModel *row = find_voice_model(kind, id)) {
        folder = model_dir(state.models, kind, row->id);
    } else {
        return core::fail("unknown model");
    }
    {
        // Any session blocks removal, even of a model it does not use. An unknown id is reported
        // before this check.
        auto slot = state.session.lock();
        if (*slot)
            return core::fail(std::string(
                core::source_text("Остановите синхронный перевод, чтобы удалить модель")));
    }
    std::error_code ec;
    // Removing what is already gone succeeds. symlink_status does not follow links, so a link with
    // a missing target still counts as present, and remove_all deletes the link itself.
    if (!std::filesystem::exists(std::filesystem::symlink_status(folder, ec)))
        return {};
    std::filesystem::remove_all(folder, ec);
    if (ec)
        return core::fail(ec.message());
    return {};
}

} // namespace velok::speech
