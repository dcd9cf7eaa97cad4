/*
 * Shows a folder dialog on the main thread and hands the choice to a waiting coroutine. A promise
 * joins the two sides: the dialog's finished handler fulfils it, and the coroutine awaits its
 * future.
 */
#include "studio/folder_dialog.h"

#include <QFileDialog>
#include <QFuture>
#include <QPromise>
#include <qcoro/qcorofuture.h>

#include <memory>

#include "host/file_dialog_size.h"
#include "host/runtime.h"

namespace velok::studio {

QCoro::Task<std::optional<QString>> choose_folder(QString title)
{
    // QPromise can only be moved, so a shared pointer lets both lambdas hold the same one.
    auto promise = std::make_shared<QPromise<std::optional<QString>>>();
    promise->start();
    QFuture<std::optional<QString>> chosen = promise->future();
    host::post_to_main([promise, title] {
        auto *dialog = new QFileDialog(nullptr, title);
        dialog->setFileMode(QFileDialog::Directory);
        dialog->setOption(QFileDialog::ShowDirsOnly);
        dialog->setAttribute(Qt::WA_DeleteOnClose);
        host::open_roomy(dialog);
        // Emitted for acceptance and rejection alike, so cancelling also ends the wait.
        QObject::connect(dialog, &QDialog::finished, dialog, [dialog, promise](int result) {
            const QStringList files = dialog->selectedFiles();
            promise->addResult(result == QDialog::Accepted && !files.isEmpty()
                    ? std::optional<QString>(files.front())
                    : std::nullopt);
            promise->finish();
        });
        dialog->open();
    });
    co_return co_await chosen;
}

} // namespace velok::studio
