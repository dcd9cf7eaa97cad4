#include "history/history_store.h"
#include "settings/vault.h"

namespace velok::history {

// The one place where the history files meet the disk: every file is sealed under the user's
// key, and a plain file of an older version is sealed in place when it is read.
HistoryFiles sealed_history_files()
{
    return HistoryFiles {
        [](const QString &path, const QByteArray &plain) {
            return settings::seal_file(path, plain);
        },
        [](const QString &path) -> std::optional<QByteArray> {
            auto text = settings::read_sealed_text(path, false);
            if (!text)
                return std::nullopt;
            return text->toUtf8();
        },
        [](const QString &path, bool usable) {
            if (usable)
                settings::seal_plain_file(path);
            else
                settings::remember_unreadable(path);
        },
    };
}

} // namespace velok::history
