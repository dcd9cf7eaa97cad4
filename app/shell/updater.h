#pragma once

#include <QString>
#include <qcoro/qcorotask.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "context/builtin_config.h"
#include "core/json.h"
#include "core/locked.h"
#include "core/result.h"
#include "shell/update_rules.h"

namespace velok::host {
class AppHost;
}

namespace velok::shell {

// What the updater is made from: the configuration's updater section and the running program.
struct UpdaterConfig
{
    json section; // {"endpoints": [...], "pubkey": "..."}
    QString current_version;
    context::SemVer current;
    QString target = QStringLiteral("linux");
    QString arch = QStringLiteral("x86_64");
    int timeout_ms = 30000;
    // The program's install tree, replaced as a whole by an update, and the executable inside
    // it that is started again afterwards.
    QString install_dir;
    QString executable_name;
};

// What installing needs of the running program.
struct UpdaterHooks
{
    // The exit clean-up (history, studio server, private data): run once the new tree is in
    // place, before the restart.
    std::function<QCoro::Task<void>()> exit_cleanup;
    // Ends this run and starts the executable again.
    std::function<void(const QString &executable)> restart;
    // Every received piece of the package: bytes so far, the announced size.
    std::function<void(std::uint64_t received, std::optional<std::uint64_t> total)> progress;
    // The texts of the two refusals, in the interface language.
    std::function<QString(const QString &source)> localize;
};

// The process-wide updater: the last offer found and the single-flight flag of installing.
class Updater
{
public:
    Updater(UpdaterConfig config, UpdaterHooks hooks);

    const UpdaterConfig &config() const { return m_config; }
    bool configured() const { return updater_configured(m_config.section); }

    // UpdateStatus, or the failure's text.
    QCoro::Task<core::Result<json>> check_update();
    // Downloads, verifies and installs the stored offer (checking first when none is stored),
    // then restarts; answers only on failure.
    QCoro::Task<core::Result<void>> install_update();

    std::optional<UpdateRecord> pending_update() { return m_pending.get(); }

private:
    UpdaterConfig m_config;
    UpdaterHooks m_hooks;
    core::Locked<std::optional<UpdateRecord>> m_pending;
    std::atomic<bool> m_install_running { false };
};

// What installing does to this program: the exit hooks of the application handle (run once, on
// the main thread), a restart of the same executable, "update:progress" to the UI, and the
// interface language.
UpdaterHooks program_updater_hooks(host::AppHost &app);

// The updater of the built-in configuration for this program: "Register the host's updater".
core::Result<std::shared_ptr<Updater>> make_builtin_updater(host::AppHost &app);

inline constexpr int k_startup_update_delay_ms = 8000;
// The start-up check: after 8 s, announce a newer version to the UI with "update:available";
// not with the setting `autoUpdate` false, an unconfigured updater, or ZARN_E2E set.
void announce_update(host::AppHost &app, int delay_ms = k_startup_update_delay_ms);

// Unpacks a verified package (a tar archive of the install tree) beside `install_dir` and puts
// it in place of the running tree; the old tree is kept until `commit_installed_tree`.
struct InstalledTree
{
    QString install_dir;
    QString old_tree;
    QString staging;
};
QCoro::Task<core::Result<InstalledTree>> install_package(
    QString package, QString install_dir, QString executable_name);
void commit_installed_tree(const InstalledTree &tree);

} // namespace velok::shell
