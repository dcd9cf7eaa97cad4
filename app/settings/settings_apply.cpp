#include "settings/settings_apply.h"

#include "core/locked.h"
#include "host/interface_locale.h"
#include "host/interface_look.h"
#include "host/runtime.h"
#include "kernel/app_state.h"
#include "kernel/events.h"
#include "settings/i18n.h"
#include "settings/settings_patch.h"

namespace velok::settings {

namespace {

struct Look
{
    bool noise = true;
    json appearance;
};

Look read_look(kernel::AppState &state)
{
    auto store = state.settings->lock();
    return { store->settings.noise_suppression, appearance_json(store->settings) };
}

} // namespace

SettingsChange apply_settings_change(kernel::AppState &state, const json &patch)
{
    SettingsChange change;
    const Look before = read_look(state);
    {
        auto store = state.settings->lock();
        change.view = apply_settings_patch(*store, patch, &change.save_error);
    }
    // Read again: a change another command made meanwhile is carried out here as well.
    const Look after = read_look(state);
    change.noise_changed = before.noise != after.noise;
    change.noise_suppression = after.noise;
    change.voice_touched = patch.is_object() && patch.contains("voice");
    change.look_changed = before.appearance != after.appearance;
    change.language_changed = before.appearance["language"] != after.appearance["language"];
    if (change.language_changed && after.appearance["language"].is_string())
        // Qt's dialogs and menus follow at once; the engine's own pages at the next start.
        host::post_to_main([code = after.appearance["language"].get<std::string>()] {
            host::use_interface_language(QString::fromStdString(code));
        });
    if (before.appearance["theme"] != after.appearance["theme"]
        && after.appearance["theme"].is_string())
        // Qt's own surfaces take the theme with the web interface.
        host::post_to_main([theme = after.appearance["theme"].get<std::string>()] {
            host::use_interface_theme(QString::fromStdString(theme));
        });
    announce_settings(state);
    return change;
}

void announce_settings(kernel::AppState &state)
{
    std::shared_ptr<core::Locked<SettingsStore>> store = state.settings;
    if (!store)
        return;
    // Read where it is delivered, one delivery after another: in whatever order the threads of
    // two changes get here, the last settings a UI hears are the last ones stored.
    host::post_to_main([store] {
        const json view = settings_view(store->lock()->settings);
        kernel::emit_to_ui("settings:update", view);
    });
}

json current_appearance(kernel::AppState &state)
{
    if (!state.settings)
        return appearance_json(Settings {});
    return appearance_json(state.settings->lock()->settings);
}

namespace {

std::string interface_language(kernel::AppState &state)
{
    if (!state.settings)
        return "ru";
    return state.settings->lock()->settings.language;
}

} // namespace

QString localize(kernel::AppState &state, const QString &source)
{
    return translate(interface_language(state), source);
}

QString localize_message(kernel::AppState &state, const QString &text)
{
    return translate_message(interface_language(state), text);
}

} // namespace velok::settings
