/*
 * Decides which voices and models a voice session uses and which of them are still to be
 * downloaded. One default voice is found per language from the settings, the disk, the built-in
 * table and the hub's lists; the pool for several speakers grows from that voice.
 * resolve_voice_choice fixes these decisions once in a VoiceChoice, and voice_models_state
 * compares that choice with the models folder. The disk is read anew on each call, so results
 * follow what is installed at that moment.
 */
#include "speech/voice_choice.h"

#include <QString>

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "speech/catalogue.h"
#include "speech/voice_modes.h"
#include "speech/voice_state.h"

namespace velok::speech {

namespace {

// The names in models/tts as text (invalid sequences replaced); empty when it cannot be listed.
std::vector<std::string> installed_voice_names(const std::filesystem::path &models)
{
    // A folder that is missing or unreadable means no voices, not an error. Names read before a
    // later failure are kept.
    std::vector<std::string> out;
    std::error_code ec;
    std::filesystem::directory_iterator it(models / "tts", ec);
    if (ec)
        return out;
    for (const std::filesystem::directory_iterator end; it != end; it.increment(ec)) {
        if (ec)
            break;
        const std::string raw = it->path().filename().string();
        out.push_back(QString::fromUtf8(raw.data(), qsizetype(raw.size())).toStdString());
    }
    return out;
}

// The installed voices of the language (of the gender, when one is given), ascending in bytes.
std::vector<std::string> installed_voices(const std::filesystem::path &models,
    std::string_view language, std::optional<std::string_view> gender)
{
    std::vector<std::string> out;
    for (std::string &name : installed_voice_names(models)) {
        // A matching name is not enough; the voice must also pass voice_installed to be offered.
        if (!voice_of_language(name, language) || !voice_installed(models, name))
            continue;
        // A voice of unknown gender compares as none and so matches neither "male" nor "female".
        if (gender && piper_voice_gender(name) != std::optional<std::string>(*gender))
            continue;
        out.push_back(std::move(name));
    }
    // Directory order is unspecified; sorting makes the choice the same on each run.
    std::sort(out.begin(), out.end());
    return out;
}

// The byte-wise smallest installed voice of the language (of the gender, when one is given).
std::optional<std::string> smallest_installed_voice(const std::filesystem::path &models,
    std::string_view language, std::optional<std::string_view> gender)
{
    std::vector<std::string> all = installed_voices(models, language, gender);
    if (all.empty())
        return std::nullopt;
    return std::move(all.front());
}

// This order is also the order of the pool: male voices are added before female ones in each pass.
constexpr std::string_view k_genders[] = { "male", "female" };

} // namespace

std::optional<std::string> default_voice_for_language(
    const VoiceSettings &settings, VoiceState &state, std::string_view language)
{
    // The settings' pick is returned without a look at the disk. If it is not installed,
    // voice_models_state lists it as missing.
    if (auto it = settings.voices.find(std::string(language)); it != settings.voices.end())
        return it->second;
    if (auto installed = smallest_installed_voice(state.models, language, std::nullopt))
        return installed;
    if (auto builtin = builtin_default_voice(language))
        return builtin;
    // Locked only when the settings, the disk and the built-in table gave nothing. The id is
    // returned as a copy, so nothing refers to the list after the lock ends.
    auto lists = state.voice_lists.lock();
    auto it = lists->find(std::string(language));
    if (it == lists->end() || it->second.empty())
        return std::nullopt;
    // The first "-medium" id wins: "a-low", "b-medium" gives "b-medium". With none of that quality
    // the first id is taken, which the check above guarantees to exist.
    for (const std::string &id : it->second) {
        if (id.ends_with("-medium"))
            return id;
    }
    return it->second.front();
}

// Builds the pool in three steps: the default voice, then a voice for each gender, then more until
// each gender has two or the candidates run out. An id appears at most once, because each addition
// is preceded by a search.
std::vector<VoicePick> voices_for_language(
    VoiceState &state, const VoiceSettings &settings, std::string_view language)
{
    std::vector<VoicePick> list;
    auto find = [&](const std::string &id) {
        return std::find_if(
            list.begin(), list.end(), [&](const VoicePick &p) { return p.id == id; });
    };
    const auto first = default_voice_for_language(settings, state, language);
    if (first)
        list.push_back({ *first, piper_voice_gender(*first) });
    for (std::string_view gender : k_genders) {
        // Gender picks are stored under keys such as "ru:male".
        const std::string key = std::string(language) + ":" + std::string(gender);
        const auto chosen = settings.gender_voices.find(key);
        // The default voice already covers its own gender, unless the settings name a voice for
        // that gender.
        if (first && piper_voice_gender(*first) == std::optional<std::string>(gender)
            && chosen == settings.gender_voices.end())
            continue;
        std::optional<std::string> pick;
        // The settings' pick comes first, then the smallest installed voice, then the built-in
        // one, which may be absent.
        if (chosen != settings.gender_voices.end())
            pick = chosen->second;
        else if (auto installed = smallest_installed_voice(state.models, language, gender))
            pick = std::move(installed);
        else
            pick = builtin_gender_voice(language, gender);
        if (!pick)
            continue;
        // A voice already in the list is relabelled, not added twice. If the settings name one
        // voice for both genders, it ends as "female", the later pass.
        if (auto it = find(*pick); it != list.end())
            it->gender = std::string(gender);
        else
            list.push_back({ *pick, std::string(gender) });
    }
    // Fill each gender up to two voices.
    for (std::string_view gender : k_genders) {
        // Installed voices come first, so a download is proposed only when they do not fill the
        // two places.
        std::vector<std::string> candidates = installed_voices(state.models, language, gender);
        if (auto b = builtin_gender_voice(language, gender))
            candidates.push_back(*b);
        if (auto e = extra_gender_voice(language, gender))
            candidates.push_back(*e);
        for (const std::string &c : candidates) {
            // Counted again for each candidate because the list grows. With male voices a, b and c
            // installed and a as default, a is skipped, b is added and c meets a count of two.
            const auto count = std::count_if(list.begin(), list.end(),
                [&](const VoicePick &p) { return p.gender == std::optional<std::string>(gender); });
            if (count >= 2)
                break;
            if (find(c) == list.end())
                list.push_back({ c, std::string(gender) });
        }
    }
    return list;
}

VoiceChoice resolve_voice_choice(VoiceState &state, VoiceSettings settings, bool local)
{
    VoiceChoice c;
    c.resolved = resolve_voice_settings(settings);
    // An id outside the catalogue leaves a null pointer here; build_voice_config turns it into an
    // error.
    c.asr = find_asr_model(c.resolved.asr);
    c.mt = find_mt_model(c.resolved.mt);
    c.local = local;
    // Without speech the voice, the speakers flag and the pool keep their empty defaults, so no
    // voice is needed on disk.
    if (settings.speak) {
        c.voice = default_voice_for_language(settings, state, settings.target);
        c.speakers = settings.speakers;
        if (c.speakers)
            c.pool = voices_for_language(state, settings, settings.target);
    }
    // Moved last, since the lines above still read the settings.
    c.settings = std::move(settings);
    return c;
}

json voice_models_state(VoiceState &state, const VoiceChoice &c)
{
    json rows = json::array();
    auto row = [](const char *kind, const std::string &id, const std::string &name, unsigned mb) {
        // Members sorted by name, as the program's JSON values keep them.
        return json { { "id", id }, { "kind", kind }, { "mb", mb }, { "name", name } };
    };
    if (c.asr && !model_installed(state.models, "asr", *c.asr))
        rows.push_back(row("asr", c.asr->id, c.asr->name, c.asr->mb));
    // The translation model is needed only when the engine translates; with the service it is not
    // listed.
    if (c.local && c.mt && !model_installed(state.models, "mt", *c.mt))
        rows.push_back(row("mt", c.mt->id, c.mt->name, c.mt->mb));
    std::vector<std::string> voices;
    // The pool already starts with the default voice, so that voice is not added separately.
    if (c.speakers) {
        for (const VoicePick &p : c.pool)
            voices.push_back(p.id);
    } else if (c.voice) {
        voices.push_back(*c.voice);
    }
    for (const std::string &v : voices) {
        // Voices have no catalogue row here, so their size is given as a fixed 70.
        if (!voice_installed(state.models, v))
            rows.push_back(row("tts", v, voice_display_name(v), 70));
    }
    const VoiceModel &spk = speaker_model();
    if (c.speakers && !model_installed(state.models, "spk", spk))
        rows.push_back(row("spk", spk.id, spk.name, spk.mb));
    return rows;
}

} // namespace velok::speech
