#pragma once

#include <QByteArray>
#include <QString>

#include <optional>

#include "core/result.h"

namespace velok::core {

// Reads a whole file; nothing when it is missing or unreadable.
std::optional<QByteArray> read_file(const QString &path);

// Writes a whole file through a temporary file and a rename, so a reader never sees half of it.
// The folder is created when missing.
Result<void> write_file_atomic(const QString &path, const QByteArray &data);

} // namespace velok::core
