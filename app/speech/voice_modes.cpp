/*
 * Keeps the quality presets in one constant table and turns voice settings into the values a
 * session runs with. Resolving looks the preset up by id, then fills from it what the settings
 * leave unset. The table lives for the whole run, so pointers and spans into it stay valid.
 */
#include "speech/voice_modes.h"

#include <algorithm>

#include "core/source_text.h"
#include "speech/voice_settings.h"

namespace velok::speech {

namespace {

// Rows are filled by position: after the two model names come min_silence, max_speech, beam,
// max_backlog, ram_gb and cores.
constexpr VoiceMode k_modes[] = {
    { "ultrafast", core::source_text("Очень быстро"),
        core::source_text("Самые лёгкие модели: перевод сразу, ошибок больше"), "whisper-tiny",
        "m2m100-418m-int8", 0.3, 5, 1, 1, 4, 2 },
    { "fast", core::source_text("Быстро"),
        core::source_text("Перевод почти сразу, качество хромает"), "whisper-base", "m2m100-418m",
        0.4, 6, 2, 2, 6, 4 },
    { "balanced", core::source_text("Баланс"),
        core::source_text("Задержка около секунды, заметно точнее"), "whisper-small", "m2m100-418m",
        0.6, 9, 4, 3, 8, 4 },
    { "quality", core::source_text("Качество"),
        core::source_text("С задержкой в несколько секунд, но точнее"), "whisper-small",
        "m2m100-1.2b", 0.8, 12, 4, 0, 12, 6 },
    { "ultra", core::source_text("Сверхкачество"),
        core::source_text("Самые точные модели, нужен мощный компьютер"), "whisper-turbo",
        "madlad-3b", 0.8, 15, 4, 0, 16, 8 },
};

} // namespace

std::span<const VoiceMode> voice_modes()
{
    return k_modes;
}

const VoiceMode *find_voice_mode(std::string_view id)
{
    auto it = std::find_if(
        std::begin(k_modes), std::end(k_modes), [&](const VoiceMode &m) { return m.id == id; });
    return it == std::end(k_modes) ? nullptr : it;
}

ResolvedVoiceSettings resolve_voice_settings(const VoiceSettings &s)
{
    const VoiceMode *mode = find_voice_mode(s.mode);
    // An unknown id falls back to this row, which must stay in the table because mode is
    // dereferenced below.
    if (!mode)
        mode = find_voice_mode("fast");
    ResolvedVoiceSettings r;
    r.asr = s.asr.empty() ? std::string(mode->asr) : s.asr;
    r.mt = s.mt.empty() ? std::string(mode->mt) : s.mt;
    r.repetition_penalty = s.repetition_penalty > 0 ? s.repetition_penalty : 1.1;
    // Zero or less counts as unset: "quality" with max_speech 0 and beam 2 gives 12 and 2.
    r.min_silence = s.min_silence > 0 ? s.min_silence : mode->min_silence;
    r.max_speech = s.max_speech > 0 ? s.max_speech : mode->max_speech;
    r.beam = s.beam != 0 ? s.beam : mode->beam;
    r.max_backlog = mode->max_backlog;
    return r;
}

} // namespace velok::speech
