#pragma once

#include <QString>

#include "core/json.h"

namespace velok::host {
class WebView;
}

namespace velok::test {

// Evaluates a promise-valued expression in the view's bridge world (or `world`) and waits for it
// to settle: {"ok": value} or {"err": text}; an empty value when it never settles.
json await_page(host::WebView *view, const QString &expr, int world = -1, int timeout_ms = 15000);

} // namespace velok::test
