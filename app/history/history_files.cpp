#include <QFileInfo>

#include "core/source_text.h"
#include "history/history_store.h"
#include "settings/vault.h"

namespace velok::history {

namespace {

// Each file's store, as the user is told of it when the file did not open.
std::string_view lost_store_name(const QString &path)
{
    const QString name = QFileInfo(path).fileName();
    if (name == QLatin1String("downloads.json"))
        return core::source_text("Список загрузок");
    if (name == QLatin1String("icons.json"))
        return core::source_text("Значки сайтов");
    return core::source_text("История посещений");
}

} // namespace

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
                settings::keep_lost_file(path, lost_store_name(path));
        },
    };
}

} // namespace velok::history
