/*
 * Builds the JSON object that describes the program's state, and keeps the process-wide list of
 * parts and the two hooks that other subsystems install. One mutex guards all of them; readers
 * copy what they need under it and run the copy after letting go. state_snapshot starts with each
 * key null, sets the values known here, then awaits the parts in the order they were added.
 */
#include "kernel/snapshot.h"

#include <mutex>
#include <vector>

#include "context/builtin_config.h"
#include "kernel/helpers.h"

namespace velok::kernel {

namespace {

std::mutex g_parts_mutex;
std::vector<SnapshotPart> g_parts;
FirstTabHook g_first_tab;
VersionRecorder g_version_recorder;

// The returned copy is made before the guard goes, so callers can run or await it without holding
// the mutex.
template <class T> T copy_under_lock(const T &value)
{
    std::lock_guard g(g_parts_mutex);
    return value;
}

} // namespace

void add_snapshot_part(SnapshotPart part)
{
    std::lock_guard g(g_parts_mutex);
    g_parts.push_back(std::move(part));
}

void set_first_tab_hook(FirstTabHook hook)
{
    std::lock_guard g(g_parts_mutex);
    g_first_tab = std::move(hook);
}

void set_version_recorder(VersionRecorder recorder)
{
    std::lock_guard g(g_parts_mutex);
    g_version_recorder = std::move(recorder);
}

QCoro::Task<json> state_snapshot(CommandContext &ctx)
{
    json snap = json::object();
    for (const char *key : k_snapshot_keys)
        snap[key] = nullptr;
    // Linux has no native caption either: the page draws its own.
    snap["platform"] = "linux";
    snap["frameless"] = true;
    snap["micActive"] = false;
    snap["version"] = context::app_version();
    snap["languages"] = language_list_json(translation_languages());

    // The loop below can suspend, and no lock may be held across that. A part added meanwhile
    // counts from the next snapshot on.
    const std::vector<SnapshotPart> parts = copy_under_lock(g_parts);
    for (const SnapshotPart &part : parts) {
        auto pending = part(ctx);
        json filled = co_await std::move(pending);
        if (!filled.is_object())
            continue;
        // When two parts fill the same key the later one wins, also over the values set above.
        for (const char *key : k_snapshot_keys)
            if (filled.contains(key))
                snap[key] = std::move(filled[key]);
    }
    co_return snap;
}

// With "1.0" stored and "1.1" given it stores "1.1" and returns "1.0"; the same call again returns
// nothing. An empty stored value comes back as an empty string, not as none.
std::optional<std::string> record_version(std::string &last_version, const std::string &version)
{
    if (last_version == version)
        return std::nullopt;
    std::string previous = std::move(last_version);
    last_version = version;
    return previous;
}

FirstTabHook first_tab_hook()
{
    return copy_under_lock(g_first_tab);
}

VersionRecorder version_recorder()
{
    return copy_under_lock(g_version_recorder);
}

} // namespace velok::kernel
