/*
 * Turns the voice preferences into JSON and back, and applies partial changes to them. One table
 * of fields, each pairing a key with a kind and a member pointer, drives both directions, so
 * reading and writing cannot disagree on names or order. Reading goes through read_record,
 * strictly for voice_settings_from_value and leniently for deserialize_voice_settings. A patch
 * travels the whole loop: the record is serialized, the patch is laid over that JSON, the result
 * is read back strictly, and then each value is brought into range before it replaces the record.
 */
#include "speech/voice_settings.h"

#include <algorithm>
#include <limits>

#include "speech/catalogue.h"
#include "speech/voice_modes.h"

namespace velok::speech {

namespace {

enum class Kind { text, number, beam, flag, map };

// One row of the field table. The kind decides which member pointer is used; the others stay null
// and must not be dereferenced. A beam row has no pointer, so the code that handles it names the
// member directly.
struct Field
{
    const char *key;
    Kind kind;
    std::string VoiceSettings::*text = nullptr;
    double VoiceSettings::*number = nullptr;
    bool VoiceSettings::*flag = nullptr;
    std::map<std::string, std::string> VoiceSettings::*map = nullptr;
};

// This helper and the three below fill Field by position, passing nullptr for the slots before
// their own. Reordering the members of Field means changing all four.
Field text(const char *key, std::string VoiceSettings::*m)
{
    return { key, Kind::text, m };
}
Field number(const char *key, double VoiceSettings::*m)
{
    return { key, Kind::number, nullptr, m };
}
Field flag(const char *key, bool VoiceSettings::*m)
{
    return { key, Kind::flag, nullptr, nullptr, m };
}
Field map(const char *key, std::map<std::string, std::string> VoiceSettings::*m)
{
    return { key, Kind::map, nullptr, nullptr, nullptr, m };
}

// The fields in their declared order: the order of the file's keys and of the array form.
const std::vector<Field> &fields()
{
    // Built once, on first use. Position matters as well as key: a field inserted in the middle
    // shifts the meaning of every later value in a stored array, so new ones belong at the end.
    // The count is also written out in the error text of read_record.
    static const std::vector<Field> f = {
        text("source", &VoiceSettings::source),
        text("target", &VoiceSettings::target),
        text("translator", &VoiceSettings::translator),
        text("mode", &VoiceSettings::mode),
        number("duck", &VoiceSettings::duck),
        number("volume", &VoiceSettings::volume),
        text("asr", &VoiceSettings::asr),
        text("mt", &VoiceSettings::mt),
        map("voices", &VoiceSettings::voices),
        map("genderVoices", &VoiceSettings::gender_voices),
        flag("speakers", &VoiceSettings::speakers),
        { "beam", Kind::beam },
        number("repetitionPenalty", &VoiceSettings::repetition_penalty),
        number("minSilence", &VoiceSettings::min_silence),
        number("maxSpeech", &VoiceSettings::max_speech),
        number("vadThreshold", &VoiceSettings::vad_threshold),
        number("speed", &VoiceSettings::speed),
        flag("speak", &VoiceSettings::speak),
    };
    return f;
}

// Reads one field by its type rule; false leaves the record as it was.
bool read_field(VoiceSettings &s, const Field &f, const json &v)
{
    switch (f.kind) {
    case Kind::text:
        if (!v.is_string())
            return false;
        s.*f.text = v.get<std::string>();
        return true;
    case Kind::number:
        // Integers pass as well as fractions, so 1 reads as 1.0.
        if (!v.is_number())
            return false;
        s.*f.number = v.get<double>();
        return true;
    case Kind::beam:
        // A whole number token only: 3.0, 3e0 and negatives are no beam.
        if (!v.is_number_unsigned()
            || v.get<std::uint64_t>() > std::numeric_limits<std::uint32_t>::max())
            return false;
        s.beam = std::uint32_t(v.get<std::uint64_t>());
        return true;
    case Kind::flag:
        if (!v.is_boolean())
            return false;
        s.*f.flag = v.get<bool>();
        return true;
    case Kind::map: {
        if (!v.is_object())
            return false;
        // Collected aside and moved in only when every entry is a string, so a bad entry halfway
        // leaves the old map whole.
        std::map<std::string, std::string> out;
        for (const auto &[k, e] : v.items()) {
            if (!e.is_string())
                return false;
            out[k] = e.get<std::string>();
        }
        s.*f.map = std::move(out);
        return true;
    }
    }
    return false;
}

// Strict: the first field that does not read fails the whole record. Lenient: it keeps its
// default and the rest is read on.
core::Result<VoiceSettings> read_record(const json &value, bool strict)
{
    // Starts from the defaults, so whatever the input leaves out keeps its default.
    VoiceSettings s;
    const auto &all = fields();
    if (value.is_array()) {
        // Too long an array fails in lenient mode as well, since no position past the table has a
        // meaning.
        if (value.size() > all.size())
            return core::fail("more than 18 voice settings");
        // A shorter array is fine: with three values only source, target and translator are read.
        for (std::size_t i = 0; i < value.size(); ++i) {
            if (!read_field(s, all[i], value[i]) && strict)
                return core::fail(std::string("wrong type for ") + all[i].key);
        }
        return s;
    }
    if (!value.is_object())
        return core::fail("voice settings are neither an object nor an array");
    for (const auto &[k, v] : value.items()) {
        // The inner f, the lambda's parameter, is a table row and hides the iterator being
        // declared.
        auto f = std::find_if(all.begin(), all.end(), [&](const Field &f) { return k == f.key; });
        if (f == all.end())
            continue;
        if (!read_field(s, *f, v) && strict)
            return core::fail("wrong type for " + k);
    }
    return s;
}

// Keeps 0 as it is, because it leaves the choice to the mode, and clamps the rest. With the range
// 0.1 to 3, 0 stays 0, 0.05 becomes 0.1 and 7 becomes 3.
double clamp_or_zero(double v, double lo, double hi)
{
    return v == 0 ? 0 : std::clamp(v, lo, hi);
}

} // namespace

core::Result<VoiceSettings> voice_settings_from_value(const json &value)
{
    return read_record(value, true);
}

json serialize_voice_settings(const VoiceSettings &s)
{
    // Starts as an object, so an empty map below is also written as {} and reads back as a map
    // rather than failing on null.
    json o = json::object();
    for (const Field &f : fields()) {
        switch (f.kind) {
        case Kind::text:
            o[f.key] = s.*f.text;
            break;
        case Kind::number:
            o[f.key] = s.*f.number;
            break;
        case Kind::beam:
            o[f.key] = s.beam;
            break;
        case Kind::flag:
            o[f.key] = s.*f.flag;
            break;
        case Kind::map: {
            json m = json::object();
            for (const auto &[k, v] : s.*f.map)
                m[k] = v;
            o[f.key] = std::move(m);
            break;
        }
        }
    }
    return o;
}

// Lenient reading fails only when the value is neither an object nor an array, or is too long an
// array; all defaults are used then. Numbers are not clamped here: a stored volume of 7 stays 7
// until the next patch.
VoiceSettings deserialize_voice_settings(const json &stored)
{
    auto read = read_record(stored, false);
    VoiceSettings s = read ? std::move(*read) : VoiceSettings {};
    retain_valid_voices(s.voices);
    retain_valid_gender_voices(s.gender_voices);
    return s;
}

void retain_valid_voices(std::map<std::string, std::string> &voices)
{
    std::erase_if(voices,
        [](const auto &e) { return !is_voice_language(e.first) || !valid_voice_id(e.second); });
}

// Keys split at the first colon: "en:male" gives "en" and "male", while "en:male:x" gives the
// gender "male:x" and is dropped.
void retain_valid_gender_voices(std::map<std::string, std::string> &voices)
{
    std::erase_if(voices, [](const auto &e) {
        const auto colon = e.first.find(':');
        if (colon == std::string::npos)
            return true;
        const std::string_view gender = std::string_view(e.first).substr(colon + 1);
        return !is_voice_language(e.first.substr(0, colon))
            || (gender != "male" && gender != "female") || !valid_voice_id(e.second);
    });
}

// Works on a copy and assigns it last, so each early return leaves the settings untouched. The
// checks cover the whole record, so they also correct old values the patch did not mention.
void patch_voice_settings(VoiceSettings &settings, const json &patch)
{
    if (!patch.is_object())
        return;
    json merged = serialize_voice_settings(settings);
    for (const auto &[k, v] : patch.items()) {
        const bool map_key = k == "voices" || k == "genderVoices";
        // The two maps are merged entry by entry, so a patch naming one language keeps the voices
        // of the others. A null entry does not delete: it is no string, so the strict read fails
        // and the whole patch is ignored.
        if (map_key && v.is_object() && merged.contains(k) && merged[k].is_object()) {
            for (const auto &[ek, ev] : v.items())
                merged[k][ek] = ev;
        } else {
            // Any other value replaces the old one. Unknown keys land in the merged object too,
            // but the read skips them.
            merged[k] = v;
        }
    }
    // Strict, so one wrong type rejects the entire patch: with a volume of 0.5 and a beam of 3.0,
    // the volume does not change either.
    auto read = voice_settings_from_value(merged);
    if (!read)
        return;
    VoiceSettings s = std::move(*read);
    if (s.source != "auto" && !is_voice_language(s.source))
        s.source = "auto";
    if (!is_voice_language(s.target))
        s.target = "ru";
    if (!find_voice_mode(s.mode))
        s.mode = "fast";
    if (s.translator != "local")
        s.translator = "cloud";
    s.duck = std::clamp(s.duck, 0.0, 1.0);
    s.volume = std::clamp(s.volume, 0.0, 1.0);
    // Empty leaves the model to the mode, so an unknown name falls back to that rather than to a
    // fixed model.
    if (!s.asr.empty() && !find_asr_model(s.asr))
        s.asr.clear();
    if (!s.mt.empty() && !find_mt_model(s.mt))
        s.mt.clear();
    retain_valid_voices(s.voices);
    retain_valid_gender_voices(s.gender_voices);
    // Only an upper limit, as 0 must survive; a beam of 12 becomes 8.
    s.beam = std::min<std::uint32_t>(s.beam, 8);
    s.repetition_penalty = clamp_or_zero(s.repetition_penalty, 1, 2);
    s.min_silence = clamp_or_zero(s.min_silence, 0.1, 3);
    s.max_speech = clamp_or_zero(s.max_speech, 2, 30);
    // Zero has no special meaning for these two, so it is clamped like any other value: a
    // threshold of 0 becomes 0.1 and a speed of 0 becomes 0.5.
    s.vad_threshold = std::clamp(s.vad_threshold, 0.1, 0.95);
    s.speed = std::clamp(s.speed, 0.5, 2.0);
    settings = std::move(s);
}

} // namespace velok::speech
