/*
 * Bridges Qt's signal-driven file dialog to a coroutine: the dialog is built and opened on the
 * main thread, and its finished signal fills a promise whose future the caller awaits.
 */
#include "infra/file_dialog.h"

#include <QFileDialog>
#include <QFuture>
#include <QPromise>
#include <qcoro/qcorofuture.h>

#include "host/app_host.h"
#include "host/file_dialog_size.h"
#include "host/runtime.h"
#include "host/window.h"
#include "kernel/ui_windows.h"

namespace velok::infra {

QCoro::Task<std::optional<QUrl>> run_file_dialog(host::AppHost &app, FileDialogRequest request)
{
    auto promise = std::make_shared<QPromise<std::optional<QUrl>>>();
    promise->start();
    QFuture<std::optional<QUrl>> chosen = promise->future();
    host::AppHost *a = &app;
    host::post_to_main([a, request, promise] {
        // A label without a window falls back to the current UI window; if that is missing too,
        // the dialog has no parent.
        QWidget *parent = a->window(request.window_label);
        if (!parent)
            parent = a->window(kernel::ui_windows().current());
        auto *dialog = new QFileDialog(parent, request.title, QString(), request.filters);
        dialog->setAttribute(Qt::WA_DeleteOnClose);
        if (request.save) {
            dialog->setAcceptMode(QFileDialog::AcceptSave);
            dialog->setFileMode(QFileDialog::AnyFile);
            dialog->selectFile(request.proposed_name);
        } else {
            dialog->setFileMode(QFileDialog::ExistingFile);
        }
        dialog->setWindowModality(Qt::ApplicationModal);
        host::open_roomy(dialog);
        // The dialog deletes itself on close, so the URLs are read inside this handler. A
        // cancelled dialog can still have a selection, hence the check of the result. The promise
        // is completed in both cases, or the caller would wait forever.
        QObject::connect(dialog, &QFileDialog::finished, dialog, [dialog, promise](int result) {
            std::optional<QUrl> file;
            const QList<QUrl> urls = dialog->selectedUrls();
            if (result == QDialog::Accepted && !urls.isEmpty())
                file = urls.first();
            promise->addResult(file);
            promise->finish();
        });
        dialog->open();
    });
    co_return co_await chosen;
}

} // namespace velok::infra
