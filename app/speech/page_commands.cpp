/*
 * Connects the tabs to the noise filter and the page voice script. The tab engine asks the
 * registered hooks for script text and reports page loads, while a changed noise setting comes in
 * through the settings hook and is posted to the main thread before it touches a view. A load
 * sends the current filter switch and, once finished in the session's tab, starts the page voice
 * again. Table and session locks are held just long enough to copy out a handle or a tab id, and
 * scripts are run after they are released.
 */
#include "speech/page_commands.h"

#include <QWebEngineScript>

#include <mutex>

#include "host/app_host.h"
#include "host/runtime.h"
#include "host/script.h"
#include "kernel/app_state.h"
#include "kernel/arg_reader.h"
#include "kernel/command.h"
#include "kernel/events.h"
#include "kernel/helpers.h"
#include "kernel/menu_items.h"
#include "settings/settings_commands.h"
#include "settings/settings_store.h"
#include "speech/page_scripts.h"
#include "speech/translate_commands.h"
#include "speech/voice_session.h"
#include "speech/voice_state.h"
#include "tabs/speech_hooks.h"
#include "tabs/tab_engine.h"

namespace velok::speech {

namespace {

std::string asset_text(host::AppHost &app, std::string_view key)
{
    const auto bytes = app.assets().lookup(key);
    return bytes ? bytes->toStdString() : std::string();
}

// Built once per process: a few hundred kilobytes that every tab shares.
const std::string &noise_suppression_script(host::AppHost &app)
{
    static std::once_flag once;
    static std::string script;
    std::call_once(once, [&app] {
        const std::string page = asset_text(app, "/js/speech/noise-page.js");
        const std::string worklet = asset_text(app, "/vendor/rnnoise-worklet.js");
        const std::string wasm = asset_text(app, "/vendor/rnnoise.wasm");
        // The three assets are of use only together. If one is missing the script stays empty, and
        // since the once flag is spent by then, later calls return the same empty text for the
        // rest of the process.
        if (!page.empty() && !worklet.empty() && !wasm.empty())
            script = build_noise_script(page, worklet, wasm);
    });
    return script;
}

bool noise_setting(host::AppHost &app)
{
    auto &state = app.state<kernel::AppState>();
    // Without a settings store the filter counts as switched on.
    return state.settings ? state.settings->lock()->settings.noise_suppression : true;
}

void run_in_page_world(const tabs::ViewHandle &view, const std::string &script)
{
    // The toggle reads a global on window, so it has to run in the page's own world; an isolated
    // world has other globals. A view without an engine is skipped.
    if (host::WebView *w = tabs::engine_view(view))
        host::run_script(w, QString::fromStdString(script), QWebEngineScript::MainWorld,
            [](core::Result<json>) {});
}

// A new document forgets the microphone and gets the current filter switch; a finished one in
// the session's tab starts hearing again.
void page_load(host::AppHost &app, std::uint32_t tab, bool started)
{
    auto &state = app.state<kernel::AppState>();
    if (started) {
        if (state.voice)
            set_mic_state(*state.voice, tab, false);
        // Both resets come before the view is looked up, so they happen even when the tab no
        // longer has one.
        forget_translated_page(tab);
    }
    tabs::ViewHandle view;
    {
        auto table = tabs::tabs_of_tab(app, tab).table.lock();
        if (auto found = tabs::find_tab(*table, tab))
            view = found->webview;
    }
    if (!view)
        return;
    // Sent at the start and at the finish of a load, because the script text carries the switch
    // value from when it was built and the setting may have changed since.
    run_in_page_world(view, noise_toggle_script(noise_setting(app)));
    if (started || !state.voice)
        return;
    std::optional<std::uint32_t> session_tab;
    {
        auto slot = state.voice->session.lock();
        if (*slot)
            session_tab = (*slot)->tab;
    }
    // An empty optional differs from any id, so this also returns when no session is running.
    if (session_tab != tab)
        return;
    const VoiceSettings s = state.voice->ports->voice_settings_snapshot();
    state.voice->ports->run_in_tab(tab, page_voice_start(s.duck, s.volume));
}

} // namespace

void set_noise_suppression(host::AppHost &app, bool enabled)
{
    const std::string toggle = noise_toggle_script(enabled);
    // The handles are gathered first, under one window's lock at a time, so no table is locked
    // while scripts run.
    std::vector<tabs::ViewHandle> views;
    for (const auto &set : tabs::all_window_tabs(app)) {
        auto table = set->table.lock();
        for (const auto &[id, tab] : table->tabs)
            views.push_back(tab.webview);
    }
    for (const auto &view : views)
        run_in_page_world(view, toggle);
    kernel::set_noise_menu_checked(app.state<kernel::AppState>(), enabled);
    kernel::emit_to_ui("noise:update", json(enabled));
}

void register_page_commands()
{
    settings::set_noise_changed_hook([](host::AppHost &app, bool enabled) {
        host::post_to_main([&app, enabled] { set_noise_suppression(app, enabled); });
    });
    tabs::SpeechTabHooks hooks;
    hooks.noise_script = [](host::AppHost &app) {
        const std::string &shared = noise_suppression_script(app);
        if (shared.empty())
            return QString();
        return QString::fromStdString(noise_script_for_tab(shared, noise_setting(app)));
    };
    hooks.voice_script = [](host::AppHost &app) {
        // This text is the same for all tabs and is read once; the noise script above is finished
        // anew on each call because its switch can differ.
        static const QString script
            = QString::fromStdString(asset_text(app, "/js/speech/page-voice.js"));
        return script;
    };
    hooks.page_load = page_load;
    tabs::set_speech_tab_hooks(std::move(hooks));
}

} // namespace velok::speech
