#pragma once

#include <QString>
#include <QStringList>

#include <optional>

#include "core/result.h"

namespace velok::shell {

// The folders that start-up settles on before anything is created.
struct FolderChoice
{
    QString data_dir;
    QString models_dir;
    std::optional<QString> webview_data_dir;
};

// `user_data` is ZARN_USER_DATA (set, possibly empty, or absent); `roaming` and `local` are
// the migrated "Velok App" folders; `host_app_data` is the host's own folder for the
// application identifier.
core::Result<FolderChoice> choose_folders(const std::optional<QString> &user_data,
    const std::optional<QString> &roaming, const std::optional<QString> &local,
    const std::optional<QString> &host_app_data);

// The first argument that begins with "--mirelo-config=" (the program path included), else
// the environment's ZARN_MIRELO_CONFIG.
std::optional<QString> mirelo_config_override(
    const QStringList &args, const std::optional<QString> &env_value);

// True when one argument is exactly "--private".
bool has_private_switch(const QStringList &args);

// An environment variable that is set and valid UTF-8; an empty value counts as set.
std::optional<QString> env_text(const char *name);

} // namespace velok::shell
