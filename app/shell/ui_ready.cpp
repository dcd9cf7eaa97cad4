/*
 * Answers the UI's first call and its later requests for state. Other modules register snapshot
 * parts, a first-tab hook and a version recorder, all kept behind one mutex; the commands copy
 * them out before running them. The first call shows the window, takes in the UI's address and
 * user agent, makes the first tab, records the version and only then builds the snapshot, so the
 * snapshot reflects those steps.
 */
#include "shell/ui_ready.h"

#include <QUrl>

#include <mutex>
#include <vector>

#include "context/builtin_config.h"
#include "host/scheme.h"
#include "shell/app_state.h"
#include "shell/main_window.h"

namespace velok::shell {

namespace {

// Guards the three registrations below.
std::mutex g_mutex;
std::vector<SnapshotPart> g_parts;
FirstTabHook g_first_tab;
VersionRecorder g_version_recorder;

std::string program_version()
{
    return std::string(context::builtin_config().version);
}

// Returning a copy means the mutex is not held while a hook runs or a coroutine is suspended, so a
// hook may itself register something without deadlock.
template <class T> T copy_under_lock(const T &value)
{
    std::lock_guard g(g_mutex);
    return value;
}

QCoro::Task<CommandResult> ui_ready(CommandContext ctx, json args)
{
    show_main_window(ctx.app);

    // A missing key reads as null here, so the address is optional; one that fails the check is
    // dropped without an error.
    if (args["uiUrl"].is_string()) {
        const QString url = QString::fromStdString(args["uiUrl"].get<std::string>());
        if (is_ui_url(url))
            ctx.state.ui_url.set(url);
    }

    const std::string agent = args["userAgent"].get<std::string>();
    {
        auto ua = ctx.state.user_agent.lock();
        // The first non-empty agent stays; later calls leave it alone. The block ends the lock
        // before the co_await below.
        if (ua->isEmpty() && !agent.empty())
            *ua = QString::fromStdString(agent + " Mirelo/" + program_version());
    }

    if (auto hook = copy_under_lock(g_first_tab)) {
        core::Result<void> made = co_await hook(ctx);
        // A failed first tab ends the call before the version recorder runs.
        if (!made)
            co_return core::fail(made.error());
    }

    std::optional<std::string> previous;
    if (auto recorder = copy_under_lock(g_version_recorder))
        previous = recorder(ctx, program_version());

    json snapshot = co_await state_snapshot(ctx);
    const auto notice = version_notice(previous, program_version());
    // The key is set to null when there is no notice, replacing whatever a part put there.
    snapshot["notice"] = notice ? json(*notice) : json();
    co_return snapshot;
}

QCoro::Task<CommandResult> get_state(CommandContext ctx, json)
{
    co_return co_await state_snapshot(ctx);
}

} // namespace

void add_snapshot_part(SnapshotPart part)
{
    std::lock_guard g(g_mutex);
    g_parts.push_back(std::move(part));
}

void set_first_tab_hook(FirstTabHook hook)
{
    std::lock_guard g(g_mutex);
    g_first_tab = std::move(hook);
}

void set_version_recorder(VersionRecorder recorder)
{
    std::lock_guard g(g_mutex);
    g_version_recorder = std::move(recorder);
}

QCoro::Task<json> state_snapshot(CommandContext &ctx)
{
    json snap = json::object();
    // Every key starts as null, so the UI finds all of them even if no part fills one.
    for (const char *key : k_snapshot_keys)
        snap[key] = nullptr;
    // Linux has no native caption either: the page draws its own.
    snap["platform"] = "linux";
    snap["frameless"] = true;
    snap["micActive"] = false;
    snap["version"] = program_version();

    const std::vector<SnapshotPart> parts = copy_under_lock(g_parts);
    for (const SnapshotPart &part : parts) {
        json filled = co_await part(ctx);
        if (!filled.is_object())
            continue;
        // Keys outside the list are dropped. Parts run in order of registration and a later one
        // overwrites an earlier one or the defaults above, even with null.
        for (const char *key : k_snapshot_keys)
            if (filled.contains(key))
                snap[key] = std::move(filled[key]);
    }
    co_return snap;
}

std::optional<std::string> record_version(std::string &last_version, const std::string &version)
{
    if (last_version == version)
        return std::nullopt;
    // Going from "1.2" to "1.3" returns "1.2" and stores "1.3". A first run returns an empty
    // string, which differs from the nullopt of an unchanged version.
    std::string previous = std::move(last_version);
    last_version = version;
    return previous;
}

std::optional<std::string> version_notice(
    const std::optional<std::string> &previous, const std::string &version)
{
    // Nullopt means no change and no notice; an empty previous version means a first install, any
    // other an update.
    if (!previous)
        return std::nullopt;
    if (!previous->empty())
        return "Velok App обновлён: " + *previous + " → " + version;
    return "Velok App " + version + " установлен";
}

bool is_ui_url(const QString &text)
{
    const QUrl url(text, QUrl::StrictMode);
    if (!url.isValid())
        return false;
    const QString scheme = url.scheme().toLower();
    if (scheme != QLatin1String("http") && scheme != QLatin1String("https")
        && scheme != QLatin1String(host::k_app_scheme))
        return false;
    // "/" right after the colon: "http:/x" passes, "http:x" does not.
    const qsizetype colon = text.indexOf(QLatin1Char(':'));
    // Looks at the raw text, and the size test covers text that ends at the colon, such as
    // "http:".
    return colon > 0 && colon + 1 < text.size() && text[colon + 1] == QLatin1Char('/');
}

void register_shell_commands()
{
    bind_task_command("ui_ready", ui_ready);
    bind_task_command("get_state", get_state);
}

} // namespace velok::shell
