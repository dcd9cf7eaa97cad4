#pragma once

#include <QString>
#include <qcoro/qcorotask.h>

#include <optional>

namespace velok::studio {

// The native dialog for choosing a folder, with only its title set; nothing when it is closed
// without a choice. Built on the main thread; the awaiting coroutine resumes when it closes.
QCoro::Task<std::optional<QString>> choose_folder(QString title);

} // namespace velok::studio
