#pragma once

#include <QString>
#include <QVariant>

#include <functional>

#include "core/json.h"
#include "core/result.h"

namespace velok::host {

class WebView;

// The one way the program evaluates a script in a web view. Runs `source` in the main frame of
// `view` (in `world`) and hands its completion value to `done` as JSON (`undefined` as null), or
// the thrown error's message as a failure; a script that cannot be parsed fails with the
// parser's message. The engine itself reports neither errors nor exceptions, so the script runs
// inside a wrapper that catches them; on pages whose policy forbids eval() the wrapper runs the
// source in place, and a script that cannot be parsed there fails with "the script could not be
// parsed". Main thread; `done` runs there too, at most once, and not at all when the view or its
// page goes away first (then it is destroyed unrun).
void run_script(WebView *view, const QString &source, quint32 world,
    std::function<void(core::Result<json>)> done);

// The engine's form of a script value as JSON: whole numbers as integers.
json script_value(const QVariant &value);

} // namespace velok::host
