#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <optional>

#include "core/result.h"

namespace velok::core {

// Reads a whole regular file; nothing when it is missing, unreadable, larger than `max_size`
// bytes (when one is given) or not a regular file. A symbolic link reads as nothing too: the
// program's files are never read through one.
std::optional<QByteArray> read_file(const QString &path, qint64 max_size = -1);

// Writes a whole file through a temporary file ("<name>.tmp-" and six characters, beside it,
// locked while it is written) and a rename, so a reader never sees half of it. The folder is
// created when missing; a symbolic link at `path` is replaced, never written through.
Result<void> write_file_atomic(const QString &path, const QByteArray &data);

// Removes the temporary files that `write_file_atomic` left in `dir` when its process ended
// between writing and renaming (a crash, a kill), however new they are; a write still under way
// in another process holds its file's lock and is left alone. Returns the names removed.
QStringList remove_stale_temporaries(const QString &dir);

// Creates the folder when missing (with its parents) and makes it the owner's alone (0700), the
// way a browser keeps its profile. False when it is not there afterwards.
bool make_owner_folder(const QString &path);

// Appends bytes to a log file, creating it readable by the user alone; never through a
// symbolic link. Failures are ignored.
void append_to_file(const QString &path, const QByteArray &bytes);

} // namespace velok::core
