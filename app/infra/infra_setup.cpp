/*
 * Builds the infrastructure's shared state at start-up and later starts its long-running task.
 * setup_infra loads the configuration and returns the state objects, which must be registered
 * before start_infra is called. The logs folder stays in a static guarded by a mutex, and
 * infra_logs_dir hands out a copy.
 */
#include "infra/infra_setup.h"

#include <QDir>

#include <mutex>

#include "host/app_host.h"
#include "host/runtime.h"
#include "infra/config_import.h"
#include "infra/infra_files.h"
#include "infra/infra_state.h"
#include "infra/mirelo_state.h"
#include "infra/session_task.h"

namespace velok::infra {

namespace {

std::mutex g_mutex;
QString g_logs;

} // namespace

InfraParts setup_infra(const InfraPaths &paths, const std::optional<QString> &override_path)
{
    InfraState infra;
    infra.path = QDir(paths.secure).filePath(QStringLiteral("infra.json"));
    load_infra_config(infra, override_path);
    InfraParts parts;
    parts.infra = std::make_shared<InfraShared>(std::move(infra));
    parts.mirelo = new_mirelo_state(
        QDir(paths.secure).filePath(QStringLiteral("mirelo-storage.json")), paths.avatars);
    std::lock_guard g(g_mutex);
    g_logs = paths.logs;
    return parts;
}

void start_infra(host::AppHost &app)
{
    grant_page_storage(app);
    host::AppHost *a = &app;
    // The task holds a bare pointer, so app must outlive it.
    host::Runtime::instance().spawn([a] { return run_notification_channel(*a); });
}

QString infra_logs_dir()
{
    std::lock_guard g(g_mutex);
    return g_logs;
}

} // namespace velok::infra
