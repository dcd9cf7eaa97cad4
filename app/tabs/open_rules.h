#pragma once

#include <QUrl>

namespace velok::tabs {

// The engine's own limit on the length of an address; a longer one never loads.
inline constexpr qsizetype k_max_url_length = 2 * 1024 * 1024;

// The window the program opens in a page, and drops, to spend the page's user activation.
inline constexpr char k_activation_spent_url[] = "about:blank#velok-activation-spent";

// What a page's own new window may show in a tab: a web page or a blank page. Never another
// scheme (a data: document, a file, the program's own pages), nor an address past the
// engine's limit (the engine hands over its blank stand-in marked "#blocked" for one).
bool new_window_allowed(const QUrl &url);

} // namespace velok::tabs
