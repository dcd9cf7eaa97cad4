/*
 * Turns an action id into its effect: the id is parsed into a route, a named window becomes the
 * current one, and a switch carries the route out. Work on windows and web views goes through
 * on_main_thread as a closure, so a call from a worker can return before that work has run.
 * Actions the switch leaves over go to run_tab_action and then to an installed hook. A new window
 * either opens in this process or starts the program again, depending on private mode.
 */
#include "shell/actions.h"

#include <QCoreApplication>
#include <QPointer>
#include <QPrintDialog>
#include <QPrinter>
#include <QProcess>
#include <QWebEngineScript>

#include "host/app_host.h"
#include "host/devtools.h"
#include "host/runtime.h"
#include "host/script.h"
#include "kernel/app_state.h"
#include "kernel/events.h"
#include "kernel/ui_windows.h"
#include "kernel/webview_setup.h"
#include "shell/action_hooks.h"
#include "shell/action_route.h"
#include "shell/log.h"
#include "shell/main_window.h"
#include "shell/tab_actions.h"
#include "tabs/page_guard.h"

namespace velok::shell {

namespace {

// The view is looked up when the job runs, not when it is posted, so `fn` gets the tab active at
// that moment and is skipped when there is none. `app` is held by reference and must outlive the
// job.
void with_active_tab(host::AppHost &app, std::function<void(host::WebView *)> fn)
{
    on_main_thread([&app, fn = std::move(fn)] {
        if (host::WebView *view = active_tab_view(app))
            fn(view);
    });
}

// The system print dialog for the page; the printer lives until the page has been printed.
void print_page(host::WebView *view)
{
    // Owned here while the dialog is open, so cancelling frees it; after release() the
    // printFinished handler is the owner.
    auto printer = std::make_unique<QPrinter>(QPrinter::HighResolution);
    QPrintDialog dialog(printer.get(), view->window());
    if (dialog.exec() != QDialog::Accepted)
        return;
    QPrinter *raw = printer.release();
    // Connected before print() so the signal cannot be missed, and for a single shot: a lasting
    // connection would delete the same printer again at the next print.
    QObject::connect(
        view, &QWebEngineView::printFinished, view, [raw](bool) { delete raw; },
        Qt::SingleShotConnection);
    view->print(raw);
}

void toggle_fullscreen(host::AppHost &app)
{
    on_main_thread([&app] {
        host::HostWindow *w = app.window(kernel::ui_windows().current());
        if (!w)
            return;
        if (w->isFullScreen())
            w->showNormal();
        else
            w->showFullScreen();
    });
}

} // namespace

// Window and web-view calls are made on the main thread.
void on_main_thread(std::function<void()> fn)
{
    // On the main thread `fn` has finished when this returns; elsewhere it may still be pending,
    // so closures must not hold the caller's locals by reference.
    if (host::is_main_thread())
        fn();
    else
        host::post_to_main(std::move(fn));
}

QProcessEnvironment new_window_environment(const QProcessEnvironment &current)
{
    QProcessEnvironment env = current;
    env.remove(QStringLiteral("ZARN_E2E"));
    env.remove(QStringLiteral("ZARN_E2E_REPORT"));
    return env;
}

QStringList new_window_arguments(bool private_window)
{
    return private_window ? QStringList { QStringLiteral("--private") } : QStringList {};
}

core::Result<void> start_new_window(bool private_window)
{
    const QString program = QCoreApplication::applicationFilePath();
    if (program.isEmpty())
        return core::fail("the program's own path is unknown");
    QProcess process;
    process.setProgram(program);
    process.setArguments(new_window_arguments(private_window));
    process.setProcessEnvironment(new_window_environment(QProcessEnvironment::systemEnvironment()));
    qint64 pid = 0;
    // The child is detached and outlives the local QProcess, which serves only to set it up and to
    // read the error.
    if (!process.startDetached(&pid))
        return core::fail(process.errorString().toStdString());
    qCInfo(lcShell) << "new window process" << pid << (private_window ? "private" : "");
    return {};
}

core::Result<void> open_new_window(host::AppHost &app)
{
    // This process is private, so a normal window needs another process, started without
    // "--private".
    if (kernel::is_private())
        return start_new_window(false);
    // Here the caller receives the failure itself; from a worker the result is success once the
    // job is posted, and a later failure shows as a toast.
    if (host::is_main_thread())
        return open_ui_window(app);
    host::post_to_main([&app] {
        if (auto r = open_ui_window(app); !r)
            kernel::emit_to_window_ui(kernel::ui_windows().current(), "ui:toast",
                "Не удалось открыть окно: " + r.error());
    });
    return {};
}

void handle_menu_action(host::AppHost &app, const QString &id, const QString &window)
{
    const ActionRoute route = route_action(id.toStdString());
    kernel::AppState &state = app.state<kernel::AppState>();
    // The user acts in that window: what follows (its tabs, its UI) is that window's.
    if (!window.isEmpty())
        kernel::ui_windows().set_current(window);
    // Read after set_current and captured by value, so a posted job that uses it still means this
    // window if another has become current meanwhile.
    const QString current = kernel::ui_windows().current();
    switch (route.action) {
    case Action::Ignore:
        return;
    case Action::Quit:
        // As the menu's own item: the windows close first, and may ask (unsaved history).
        on_main_thread([] { QCoreApplication::quit(); });
        return;
    case Action::Back:
    case Action::Forward: {
        const QString script = route.action == Action::Back ? QStringLiteral("history.back()")
                                                            : QStringLiteral("history.forward()");
        with_active_tab(app, [script](host::WebView *v) {
            // A question the page waits on would hold the script: it ends first.
            if (tabs::GuardedPage *guarded = tabs::GuardedPage::of(v->page()))
                guarded->end_questions();
            host::run_script(v, script, QWebEngineScript::MainWorld, [](core::Result<json>) {});
        });
        return;
    }
    case Action::Print:
        with_active_tab(app, print_page);
        return;
    case Action::Reload:
        with_active_tab(app, [](host::WebView *v) {
            // The pointer turns null if the view is destroyed before the callback runs.
            QPointer<host::WebView> view(v);
            tabs::GuardedPage::own_load(v->page(), [view] {
                if (view)
                    view->reload();
            });
        });
        return;
    case Action::ReloadNoCache:
        with_active_tab(app,
            [](host::WebView *v) { v->triggerPageAction(QWebEnginePage::ReloadAndBypassCache); });
        return;
    case Action::DevtoolsPage:
        with_active_tab(app, [](host::WebView *v) {
            if (host::devtools_open(v))
                host::close_devtools(v);
            else
                host::open_devtools(v, kernel::devtools_title());
        });
        return;
    case Action::DevtoolsUi:
        on_main_thread([&app, current] {
            if (host::WebView *ui = app.webview(kernel::ui_label_of(current)))
                host::open_devtools(ui, kernel::devtools_title());
        });
        return;
    case Action::Fullscreen:
        toggle_fullscreen(app);
        return;
    case Action::ClearData:
    case Action::ToUi:
        kernel::emit_to_window_ui(current, "ui:command", route.text);
        return;
    case Action::ToUiSignedIn:
        if (state.signed_in.load())
            kernel::emit_to_window_ui(current, "ui:command", route.text);
        return;
    case Action::NewWindow:
        if (auto r = open_new_window(app); !r)
            kernel::emit_to_window_ui(current, "ui:toast", "Не удалось открыть окно: " + r.error());
        return;
    case Action::NewPrivateWindow:
        if (auto r = start_new_window(true); !r)
            kernel::emit_to_window_ui(current, "ui:toast", "Не удалось открыть окно: " + r.error());
        return;
    // Signed out, the request is dropped before a tab action or hook sees it; signed in, it goes
    // on like the default case.
    case Action::SyncKeys:
        if (!state.signed_in.load())
            return;
        break;
    default:
        break;
    }
    // True means the action was handled, and no hook is asked; without a hook the action ends
    // silently.
    if (run_tab_action(app, route.action))
        return;
    // The rest belongs to the subsystem that installed a hook for it.
    if (ActionHook hook = action_hook(route.action))
        hook(app, route);
}

} // namespace velok::shell
