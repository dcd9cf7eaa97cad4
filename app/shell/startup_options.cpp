/*
 * Settles the start-up folders, the config override and the private switch from values the caller
 * passes in; only the environment reader touches the process itself. An absent optional means "not
 * given", while an empty string counts as given, and that difference decides which source wins.
 */
#include "shell/startup_options.h"

#include <QDir>

#include <cstdlib>

#include "core/utf8.h"

namespace velok::shell {

core::Result<FolderChoice> choose_folders(const std::optional<QString> &user_data,
    const std::optional<QString> &roaming, const std::optional<QString> &local,
    const std::optional<QString> &host_app_data)
{
    auto join = [](const QString &base, const char *name) {
        // An empty base stays relative to the working folder.
        return base.isEmpty() ? QString::fromLatin1(name)
                              : QDir(base).filePath(QLatin1String(name));
    };
    // A given user folder beats the other three sources and holds everything: "/d" yields
    // "/d/models" and "/d/webview".
    FolderChoice c;
    if (user_data) {
        c.data_dir = *user_data;
        c.models_dir = join(*user_data, "models");
        c.webview_data_dir = join(*user_data, "webview");
        return c;
    }
    if (roaming)
        c.data_dir = *roaming;
    else if (host_app_data)
        c.data_dir = *host_app_data;
    else
        return core::fail("cannot resolve the application data folder");
    if (local) {
        c.models_dir = join(*local, "models");
        c.webview_data_dir = *local;
    } else {
        // Without a local folder the models go under the data folder, and webview_data_dir stays
        // unset.
        c.models_dir = join(c.data_dir, "models");
    }
    return c;
}

std::optional<QString> mirelo_config_override(
    const QStringList &args, const std::optional<QString> &env_value)
{
    // A bare "--mirelo-config=" gives an empty string, which still beats the environment value.
    static const QString prefix = QStringLiteral("--mirelo-config=");
    for (const QString &arg : args)
        if (arg.startsWith(prefix))
            return arg.mid(prefix.size());
    return env_value;
}

bool has_private_switch(const QStringList &args)
{
    return args.contains(QStringLiteral("--private"), Qt::CaseSensitive);
}

std::optional<QString> env_text(const char *name)
{
    const char *v = std::getenv(name);
    if (!v)
        return std::nullopt;
    // Invalid bytes count as unset, so no replacement characters slip into a path.
    if (!core::is_utf8(v))
        return std::nullopt;
    return QString::fromUtf8(v);
}

} // namespace velok::shell
