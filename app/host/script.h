#pragma once

#include <QString>

#include <functional>

#include "core/json.h"
#include "core/result.h"

namespace velok::host {

class WebView;

// Evaluates `source` in the main frame of `view` (in `world`) and hands its value to `done` as
// JSON, or the thrown error's message as a failure (a script that cannot be parsed fails too).
// `undefined` becomes null. The engine itself reports neither errors nor exceptions, so the
// script runs inside a wrapper that catches them. Main thread; `done` runs there too, and not at
// all if the view goes away.
void run_script(WebView *view, const QString &source, quint32 world,
    std::function<void(core::Result<json>)> done);

// The wrapped text that `run_script` evaluates.
QString wrap_script(const QString &source);

} // namespace velok::host
