#pragma once

#include <QString>
#include <QUrl>
#include <qcoro/qcorotask.h>

#include <optional>

namespace velok::host {
class AppHost;
}

namespace velok::infra {

// A native file dialog of the infrastructure's features.
struct FileDialogRequest
{
    QString window_label; // the window it is modal to; none: the one the user worked in last
    QString title;
    QString filters; // Qt's "Name (*.a *.b);;Other (*)"
    bool save = false; // a save dialog, else one file to open
    QString proposed_name;
};

// Shows the dialog on the main thread without blocking it; the awaiting coroutine resumes when
// it closes, with the chosen location or none when the user cancelled.
QCoro::Task<std::optional<QUrl>> run_file_dialog(host::AppHost &app, FileDialogRequest request);

} // namespace velok::infra
