#pragma once

#include <QString>
#include <qcoro/qcorotask.h>

namespace velok::shell {

// Native message boxes, modal to nothing: the main thread builds and shows them and goes on;
// the awaiting coroutine resumes when the box is closed. Several may be open at once.
// True only when the first button ("yes") was pressed.
QCoro::Task<bool> confirm_box(QString title, QString text, QString yes, QString no);
QCoro::Task<void> error_box(QString title, QString text);

} // namespace velok::shell
