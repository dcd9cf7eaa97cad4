#pragma once

#include <QString>
#include <QStringList>

#include <optional>

namespace velok::shell {

// The five subfolders of the data folder.
struct DataLayout
{
    QString secure;
    QString settings;
    QString chat;
    QString history;
    QString avatars;
};

inline constexpr char k_app_folder[] = "Velok App";

// Renames the folder of the former identifier below `base` to "Velok App" when only the old
// one exists. Returns the folder to use, or nothing when there is no base.
std::optional<QString> migrate_data_folder(const std::optional<QString> &base);

DataLayout data_layout(const QString &data_dir);

// Creates the subfolders ("secure" readable by the user alone) and moves the flat files of
// older versions into them. Never fails.
QStringList migrate_data_files(const DataLayout &layout, const QString &data_dir);

// Removes what whole-file writes of earlier runs left behind when they were cut short (their
// temporary files, sealed copies of secrets among them) in every folder the program writes whole
// files in, the web-view profile's among them; a write that another process of now is making is
// left alone. Returns one line per file, for the store's log.
QStringList remove_stale_temporaries(
    const DataLayout &layout, const QString &data_dir, const std::optional<QString> &webview_dir);

// Removes from `temp_dir` the private folders of private windows whose process has ended
// without removing its own (killed, crashed): folders of this user only, named exactly as
// `private_data_dir` names them, never a link; a folder whose process still runs, or whose
// process cannot be told to have ended, stays. Returns one line per folder, for the store's log.
QStringList remove_stale_private_dirs(const QString &temp_dir);

// The local folder's "logs"; nothing when there is no local application-data folder.
std::optional<QString> logs_dir();

// The private window's folder for chats and history: created fresh, readable only by this
// user, at its first use in the process; the same path for the rest of the run.
QString private_data_dir();

} // namespace velok::shell
