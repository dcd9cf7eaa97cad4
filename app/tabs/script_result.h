#pragma once

#include <QString>

#include "core/json.h"
#include "core/result.h"

namespace velok::tabs {

// Reads the JSON text of a page script's completion value. A string is read once more as JSON,
// because page scripts answer with the JSON text of their result.
core::Result<json> parse_script_result(const QString &text);

} // namespace velok::tabs
