#pragma once

#include <QString>
#include <qcoro/qcorotask.h>

#include <functional>
#include <optional>
#include <string>

#include "core/json.h"
#include "core/result.h"
#include "kernel/command.h"
#include "kernel/snapshot.h"

namespace velok::shell {

// "Velok App обновлён: 0.3.0 → 0.4.0", "Velok App 0.4.0 установлен", or nothing.
std::optional<std::string> version_notice(
    const std::optional<std::string> &previous, const std::string &version);
// A `uiUrl` that may become the base of the program's own pages.
bool is_ui_url(const QString &text);

void register_shell_commands();

} // namespace velok::shell
