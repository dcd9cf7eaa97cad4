#include "core/files.h"
#include "history/history_store.h"

namespace velok::history {

// The one place where the history files meet the disk.
HistoryFiles sealed_history_files()
{
    return HistoryFiles {
        [](const QString &path, const QByteArray &plain) {
            return core::write_file_atomic(path, plain);
        },
        [](const QString &path) { return core::read_file(path); },
    };
}

} // namespace velok::history
