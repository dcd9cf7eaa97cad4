#include "settings/settings_commands.h"

#include "core/locked.h"
#include "core/source_text.h"
#include "host/runtime.h"
#include "kernel/app_state.h"
#include "kernel/arg_reader.h"
#include "kernel/command.h"
#include "kernel/events.h"
#include "kernel/hooks.h"
#include "kernel/menu_items.h"
#include "kernel/snapshot.h"
#include "settings/settings_apply.h"
#include "settings/settings_patch.h"
#include "settings/settings_store.h"

namespace velok::settings {

namespace {

core::Locked<VoiceChangedHook> &voice_changed_hook()
{
    static core::Locked<VoiceChangedHook> hook;
    return hook;
}

core::Locked<NoiseChangedHook> &noise_changed_hook()
{
    static core::Locked<NoiseChangedHook> hook;
    return hook;
}

constexpr std::string_view k_not_saved = core::source_text("Настройки не сохранены: {0}");

QCoro::Task<kernel::CommandResult> settings_update(kernel::CommandContext ctx, json args)
{
    const json &patch = kernel::arg::value(args, "patch");
    SettingsChange change = apply_settings_change(ctx.state, patch);
    if (change.noise_changed) {
        if (const auto noise = noise_changed_hook().get())
            noise(ctx.app, change.noise_suppression);
        else
            kernel::emit_to_ui("noise:update", json(change.noise_suppression));
    }
    if (change.language_changed)
        kernel::retranslate_app_menu(ctx.state);
    if (change.voice_touched)
        if (const auto voice = voice_changed_hook().get())
            voice(ctx.app);
    // A program run without tabs (as in some tests) has no start pages to refresh.
    if (change.look_changed && ctx.state.tabs) {
        // Open start pages take the new look; their titles follow the interface language.
        host::AppHost *app = &ctx.app;
        const bool language = change.language_changed;
        auto refreshing = host::on_main([app, language] { kernel::look_changed(*app, language); });
        co_await std::move(refreshing);
    }
    // In force for this run all the same, and written by the next save that finds room.
    if (!change.save_error.empty())
        co_return core::fail(core::fill_placeholders(k_not_saved, { change.save_error }));
    co_return std::move(change.view);
}

QCoro::Task<json> settings_snapshot(kernel::CommandContext &ctx)
{
    if (!ctx.state.settings)
        co_return json::object();
    json view = settings_view(ctx.state.settings->lock()->settings);
    co_return json { { "settings", std::move(view) } };
}

std::optional<std::string> record_program_version(
    kernel::CommandContext &ctx, const std::string &version)
{
    if (!ctx.state.settings)
        return std::nullopt;
    auto store = ctx.state.settings->lock();
    auto previous = kernel::record_version(store->settings.last_version, version);
    // A failed write is not reported: the notice then comes once more on the next start.
    if (previous)
        (void)save_settings(*store);
    return previous;
}

} // namespace

void set_voice_changed_hook(VoiceChangedHook hook)
{
    voice_changed_hook().set(std::move(hook));
}

void set_noise_changed_hook(NoiseChangedHook hook)
{
    noise_changed_hook().set(std::move(hook));
}

void register_settings_commands()
{
    kernel::bind_task_command("settings_update", settings_update);
    kernel::add_snapshot_part(settings_snapshot);
    kernel::set_version_recorder(record_program_version);
}

} // namespace velok::settings
