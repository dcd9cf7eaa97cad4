#pragma once

#include <QString>

#include <functional>

#include "kernel/context_menu_filter.h"

class QMenu;

namespace velok::host {
class AppHost;
class WebView;
} // namespace velok::host

namespace velok::kernel {

// The set-up every web view gets right after it is built: its context menu filtered (with the
// translation item on tab views; its inspect item opens the developer tools in the program's
// own window, host/devtools.h). Qt WebEngine has no built-in password saving or form autofill, so
// there is nothing to switch off. Callable from any thread; the work runs on the main thread.
void configure_webview(host::WebView *view);
// Passes every web view the host creates through configure_webview.
void configure_new_webviews(host::AppHost &app);

// "Инструменты разработчика — Velok App" in the interface language.
QString devtools_title();

// A Russian source text in the interface language, through the function setup installs (the
// settings sit above this layer); before that, the source text itself.
void set_interface_localizer(std::function<QString(const QString &source)> localize);
QString localize_interface_text(const QString &source);

// Whether the tab web view with that label shows a translated page; the translation feature
// installs the answer, until then no page counts as translated.
void set_page_translated_query(std::function<bool(const QString &label)> query);

// The engine's menu for the last right-click, rewritten: filtered, with the translation item
// at the top of tab views. Owned by the caller.
QMenu *build_context_menu(host::WebView *view);

// Deletes a cookie by name from the cookie store of the web view's profile, in the three forms
// sign-out relies on: by "https://" + domain + path, by domain and path, and by "." + domain
// and path. Callable from any thread; never fails.
void purge_cookie(
    host::WebView *view, const QString &name, const QString &domain, const QString &path);

} // namespace velok::kernel
