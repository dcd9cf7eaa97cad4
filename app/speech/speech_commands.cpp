/*
 * Exposes the voice functions as commands and hooks them into settings, tabs and the start-up
 * snapshot. A handler takes the voice state from its context, passes the arguments to the function
 * that does the work, and turns the outcome into a command result. Commands that need the state
 * fail with a message when there is none, while those that stop, cancel or report something then
 * quietly answer null. The state is looked up at the time of each call, so registration does not
 * depend on setup_voice_state having run.
 */
#include "speech/speech_commands.h"

#include <QtConcurrent/QtConcurrent>
#include <qcoro/qcorofuture.h>

#include "host/app_host.h"
#include "kernel/app_state.h"
#include "kernel/arg_reader.h"
#include "kernel/command.h"
#include "kernel/snapshot.h"
#include "settings/settings_commands.h"
#include "settings/settings_patch.h"
#include "settings/settings_store.h"
#include "speech/engine_pipes.h"
#include "speech/model_downloads.h"
#include "speech/page_commands.h"
#include "speech/speech_ports.h"
#include "speech/translate_commands.h"
#include "speech/voice_inventory.h"
#include "speech/voice_session.h"
#include "speech/voice_settings.h"
#include "speech/voice_state.h"
#include "tabs/tab_engine.h"

namespace velok::speech {

namespace {

std::shared_ptr<VoiceState> voice_of(kernel::CommandContext &ctx)
{
    // Returns a shared pointer of its own, so a command suspended at a co_await keeps the voice
    // state alive until it finishes.
    return ctx.state.voice;
}

// The engine's answer whether it can translate on the computer: it runs a program, so it is
// asked off the main thread.
QCoro::Task<core::Result<void>> ask_local_translation()
{
    QFuture<core::Result<void>> asked
        = QtConcurrent::run([] { return local_translation_available(); });
    co_return co_await asked;
}

QCoro::Task<kernel::CommandResult> voice_state(kernel::CommandContext ctx, json)
{
    auto state = voice_of(ctx);
    if (!state)
        co_return core::fail("voice is not set up");
    // The state is read only after this wait, so the reply shows the models as they are when the
    // engine has answered, not when the command came in.
    const core::Result<void> local = co_await ask_local_translation();
    co_return voice_state_json(*state, system_capacity(), local);
}

QCoro::Task<kernel::CommandResult> voice_remove(kernel::CommandContext ctx, json args)
{
    auto state = voice_of(ctx);
    if (!state)
        co_return core::fail("voice is not set up");
    // Removing comes first: a failed removal returns without running the engine's program, and a
    // successful one is already reflected in the state sent back.
    auto removed = remove_voice_model(
        *state, kernel::arg::text(args, "kind"), kernel::arg::text(args, "id"));
    if (!removed)
        co_return core::fail(removed.error());
    const core::Result<void> local = co_await ask_local_translation();
    co_return voice_state_json(*state, system_capacity(), local);
}

QCoro::Task<kernel::CommandResult> voice_start_command(kernel::CommandContext ctx, json args)
{
    auto state = voice_of(ctx);
    if (!state)
        co_return core::fail("voice is not set up");
    co_return co_await voice_start(state, kernel::arg::opt_u32(args, "tab"),
        kernel::arg::flag(args, "local", false), ctx.window.toStdString());
}

QCoro::Task<kernel::CommandResult> voice_stop(kernel::CommandContext ctx, json)
{
    // With no voice state there is nothing to stop, so this succeeds as well.
    if (auto state = voice_of(ctx))
        stop_voice_session(state, std::nullopt);
    co_return json(nullptr);
}

QCoro::Task<kernel::CommandResult> voice_voices_command(kernel::CommandContext ctx, json args)
{
    auto state = voice_of(ctx);
    if (!state)
        co_return core::fail("voice is not set up");
    auto rows = co_await voice_voices(state, kernel::arg::text(args, "lang"));
    if (!rows)
        co_return core::fail(rows.error());
    co_return std::move(*rows);
}

QCoro::Task<kernel::CommandResult> voice_download(kernel::CommandContext ctx, json args)
{
    auto state = voice_of(ctx);
    if (!state)
        co_return core::fail("voice is not set up");
    // The command stays pending until the download ends. Progress travels as events in the
    // meantime, and voice_cancel is a separate command that reaches the running download by its
    // key.
    auto done = co_await download_voice_model(
        state, kernel::arg::text(args, "kind"), kernel::arg::text(args, "id"));
    if (!done)
        co_return core::fail(done.error());
    co_return json(nullptr);
}

QCoro::Task<kernel::CommandResult> voice_cancel(kernel::CommandContext ctx, json args)
{
    if (auto state = voice_of(ctx))
        cancel_voice_download(*state, kernel::arg::text(args, "key"));
    co_return json(nullptr);
}

QCoro::Task<kernel::CommandResult> voice_page_state(kernel::CommandContext ctx, json args)
{
    // The sender is identified by the context's label, not by anything in the arguments. `args` is
    // this coroutine's own copy, so indexing it may add the key: a missing "state" is passed on as
    // null.
    if (auto state = voice_of(ctx))
        relay_voice_page_state(*state, ctx.label.toStdString(), args["state"]);
    co_return json(nullptr);
}

QCoro::Task<kernel::CommandResult> mic_state_command(kernel::CommandContext ctx, json args)
{
    if (auto state = voice_of(ctx))
        mic_state(*state, ctx.label.toStdString(), kernel::arg::flag(args, "active", false));
    co_return json(nullptr);
}

kernel::CommandResult voice_audio(kernel::CommandContext &ctx, const json &args)
{
    // A plain function, not a coroutine: it runs to its end in one go, and `args` is a reference
    // that must not be kept beyond the call.
    if (auto &state = ctx.state.voice)
        queue_page_audio(*state, ctx.label.toStdString(), args);
    return json(nullptr);
}

QCoro::Task<json> mic_snapshot(kernel::CommandContext &ctx)
{
    bool active = false;
    // One page with an open microphone is enough. The lock is a temporary and is released at the
    // end of this statement.
    if (auto &state = ctx.state.voice)
        active = !state->mic_pages.lock()->empty();
    co_return json { { "micActive", active } };
}

} // namespace

void register_speech_commands()
{
    kernel::bind_task_command("voice_state", voice_state);
    kernel::bind_task_command("voice_remove", voice_remove);
    kernel::bind_task_command("voice_voices", voice_voices_command);
    kernel::bind_task_command("voice_download", voice_download);
    kernel::bind_task_command("voice_cancel", voice_cancel);
    kernel::bind_task_command("voice_page_state", voice_page_state);
    kernel::bind_task_command("mic_state", mic_state_command);
    kernel::bind_task_command("voice_start", voice_start_command);
    kernel::bind_task_command("voice_stop", voice_stop);
    kernel::bind_main_command("voice_audio", voice_audio);
    kernel::add_snapshot_part(mic_snapshot);
    register_page_commands();
    register_translate_commands();
    // The result is written out from the typed record, not merged as JSON, so what gets stored has
    // the same form as the record written at start-up.
    settings::set_voice_patch_rule([](const json &stored, const json &patch) {
        VoiceSettings record = deserialize_voice_settings(stored);
        patch_voice_settings(record, patch);
        return serialize_voice_settings(record);
    });
    // Closing the session's tab ends the session; its page is gone with it.
    tabs::set_tab_closed_hook([](host::AppHost &app, std::uint32_t tab) {
        // The microphone entry is cleared whether or not the session was on this tab. Otherwise a
        // closed tab could go on making the snapshot say that the microphone is active.
        if (auto &state = app.state<kernel::AppState>().voice) {
            stop_voice_session_on_tab(state, tab);
            set_mic_state(*state, tab, false);
        }
    });
    settings::set_voice_changed_hook([](host::AppHost &app) {
        if (auto &state = app.state<kernel::AppState>().voice)
            apply_voice_mix(state);
    });
}

void setup_voice_state(host::AppHost &app, kernel::AppState &state, const QString &models_dir)
{
    // Until this assignment the commands see no voice state. It does not depend on the settings
    // store, which may be absent.
    state.voice = load_voice_state(models_dir.toStdString(), program_voice_ports(app));
    if (state.settings) {
        // One lock covers both the reading and the writing back, so a change made in between
        // cannot be overwritten.
        auto store = state.settings->lock();
        store->settings.voice
            = serialize_voice_settings(deserialize_voice_settings(store->settings.voice));
    }
}

} // namespace velok::speech
