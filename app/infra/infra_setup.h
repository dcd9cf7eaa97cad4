#pragma once

#include <QString>

#include <memory>
#include <optional>

namespace velok::host {
class AppHost;
}

namespace velok::infra {

struct InfraPaths
{
    QString secure; // holds "infra.json" and "mirelo-storage.json"
    QString avatars;
    QString logs;
};

class InfraShared;
struct MireloState;

struct InfraParts
{
    std::shared_ptr<InfraShared> infra;
    std::shared_ptr<MireloState> mirelo;
};

// Start-up: the infrastructure state, loaded from the override file when one is given (else
// from "infra.json"), and the services block with the page storage and the avatar store.
InfraParts setup_infra(const InfraPaths &paths, const std::optional<QString> &override_path);

// Start-up, once the state is registered: grants the page storage to the configured host and
// starts the session task, which runs for the rest of the program.
void start_infra(host::AppHost &app);

// Where "sign-out.log" goes; empty before set-up.
QString infra_logs_dir();

} // namespace velok::infra
