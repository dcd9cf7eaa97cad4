#pragma once

#include <QString>

#include <optional>

namespace velok::os {

// Roaming application data: $XDG_CONFIG_HOME, else ~/.config. Nothing when neither resolves.
std::optional<QString> roaming_app_data();
// Local application data: $XDG_DATA_HOME, else ~/.local/share.
std::optional<QString> local_app_data();
// The folder for temporary files: $TMPDIR, else /tmp.
QString temp_dir();
// The user's download folder: $XDG_DOWNLOAD_DIR from user-dirs.dirs, else ~/Downloads.
std::optional<QString> download_dir();
// The user's home folder.
std::optional<QString> home_dir();

// Creates a new folder, readable only by this user, whose name starts with `prefix`, inside
// `parent`. Never returns a folder that existed before the call.
std::optional<QString> make_private_dir(const QString &parent, const QString &prefix);

} // namespace velok::os
