/*
 * Builds the program's windows, each a frameless host window with a UI web view, and decides what
 * closing them means. create_main_window makes the first one and its menu; open_ui_window makes
 * further ones or brings the first back after it was closed. Both put follow_window on a window
 * they create, so an ordinary close goes to window_closed, while the last window's close is held
 * back and sent to quit_when_left. The quit flags carry the decision between the close filter, the
 * question box and the quit itself.
 */
#include "shell/main_window.h"

#include <QAction>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QPushButton>

#include <atomic>

#include "core/files.h"
#include "host/app_host.h"
#include "host/first_frame.h"
#include "host/runtime.h"
#include "host/scheme.h"
#include "kernel/app_state.h"
#include "kernel/popup.h"
#include "kernel/ui_windows.h"
#include "kernel/webview_setup.h"
#include "settings/settings_apply.h"
#include "settings/settings_store.h"
#include "shell/actions.h"
#include "shell/log.h"
#include "shell/menu.h"
#include "tabs/tab_engine.h"

namespace velok::shell {

namespace {

// While true, LastWindowClose lets close events pass. It must be set before
// QCoreApplication::quit, which closes the windows.
bool g_quit_decided = false;
// True from the start of the page count until it gives zero or the box is answered; further quit
// requests in that time are dropped.
bool g_quit_asked = false;
bool g_quit_unasked = false;
// Atomic because show_main_window may be called from several threads, of which one may go on.
std::atomic<bool> g_main_window_shown { false };
} // namespace

QString main_window_title(bool private_mode)
{
    return private_mode ? QStringLiteral("Velok App (инкогнито)") : QStringLiteral("Velok App");
}

QString ui_init_script_text(const json &appearance, bool private_mode)
{
    return QStringLiteral("window.__VK_APPEARANCE = ") + QString::fromStdString(appearance.dump())
        + QStringLiteral("; window.__VK_PRIVATE = ")
        + (private_mode ? QStringLiteral("true") : QStringLiteral("false")) + QStringLiteral(";");
}

// Reads the appearance when called, so each new view starts with the settings of that moment.
QString ui_init_script(host::AppHost &app)
{
    return ui_init_script_text(
        settings::current_appearance(app.state<kernel::AppState>()), kernel::is_private());
}

namespace {

// Callers must check for null, which they report as a label already in use.
host::HostWindow *make_window(host::AppHost &app, const QString &label)
{
    host::WindowOptions opts;
    opts.label = label;
    opts.title = settings::localize(
        app.state<kernel::AppState>(), main_window_title(kernel::is_private()));
    opts.size = QSize(k_main_width, k_main_height);
    opts.min_size = QSize(k_main_min_width, k_main_min_height);
    opts.frameless = true;
    return app.create_window(opts);
}

host::WebView *add_ui_view(host::AppHost &app, host::HostWindow *window, const QString &label)
{
    host::WebViewOptions ui;
    ui.label = label;
    ui.url = QUrl(host::app_origin() + QStringLiteral("/index.html"));
    ui.init_scripts = { ui_init_script(app) };
    // Qt sizes are logical pixels already.
    ui.geometry = QRect(QPoint(0, 0), window->size());
    ui.fill = true;
    ui.private_mode = kernel::is_private();
    ui.own_origin_only = true;
    host::WebView *view = app.add_child_webview(window, ui);
    if (view)
        // "ui loaded …" for the first window, as tools and tests wait for it.
        QObject::connect(view, &QWebEngineView::loadFinished, view, [view](bool ok) {
            // The view is also the context of this connection, which ends with it, so the captured
            // pointer is valid here.
            qCInfo(lcShell).noquote() << view->label() << "loaded" << view->url().toString() << ok;
        });
    // What the user waits for at start-up, told where start-up is measured: the window with its
    // interface drawn.
    if (view && lcShell().isInfoEnabled())
        host::on_first_frame_with_content(view, [label = view->label()] {
            qCInfo(lcShell).noquote() << label << "first frame with content";
        });
    return view;
}

// A window closed while others stay open takes its tabs with it; the first one stays hidden
// with its UI (whose label the program names), a later one goes. The last window's close ends
// the program, with its tabs as they are.
void window_closed(host::AppHost &app, host::HostWindow *window)
{
    const QString label = window->label();
    kernel::UiWindows &windows = kernel::ui_windows();
    // An unknown label is ignored, and the last window keeps its entry and tabs for the quit.
    if (!windows.contains(label) || windows.windows().size() < 2)
        return;
    kernel::close_popup(app);
    tabs::close_window_tabs(app, label);
    windows.remove(label);
    qCInfo(lcShell).noquote() << "window closed" << label;
    // The first window's object is kept, since open_ui_window looks it up by label to show it
    // again. Others go through deleteLater because this runs inside the window's own closing
    // signal.
    if (label != QLatin1String(kernel::k_main_window))
        window->deleteLater();
}

// The last window's close is the program's quit, and asks as the quit does.
class LastWindowClose : public QObject
{
public:
    LastWindowClose(host::AppHost &app, host::HostWindow *window)
        : QObject(window)
        , m_app(app)
    {
        // The window is also the parent, so the filter is deleted together with the window it
        // watches.
        window->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject *, QEvent *event) override
    {
        // With two windows open the count is 2, so the event passes and window_closed deals with
        // it. Only the sole window's close, before the quit is decided, is held back.
        if (event->type() != QEvent::Close || quit_decided()
            || kernel::ui_windows().windows().size() > 1)
            return false;
        // Ignoring the event keeps the window open while the user is asked.
        event->ignore();
        quit_when_left(m_app);
        return true;
    }

private:
    host::AppHost &m_app;
};

void follow_window(host::AppHost &app, host::HostWindow *window)
{
    new LastWindowClose(app, window);
    // The quit question takes its parent window from this current label, so the label has to
    // follow activation.
    QObject::connect(window, &host::HostWindow::activated, window,
        [window] { kernel::ui_windows().set_current(window->label()); });
    QObject::connect(
        window, &host::HostWindow::closing, window, [&app, window] { window_closed(app, window); });
}

void bring_forward(host::HostWindow *window)
{
    // showNormal brings back a hidden or minimized window, which raise and activateWindow alone
    // would not.
    window->showNormal();
    window->raise();
    window->activateWindow();
}

} // namespace

bool quit_decided()
{
    return g_quit_decided;
}

void quit_without_asking()
{
    // The flags come before quit, whose close events would otherwise be held back by
    // LastWindowClose and lead to the question.
    g_quit_unasked = true;
    g_quit_decided = true;
    QCoreApplication::quit();
}

bool quit_unasked()
{
    return g_quit_unasked;
}

void quit_abandoned()
{
    // From here the last window's close is held back again; quit_when_left has already cleared
    // g_quit_asked before its quit.
    g_quit_decided = false;
}

void quit_when_left(host::AppHost &app)
{
    // A decided quit returns here too, so it is not started twice.
    if (g_quit_asked || g_quit_decided)
        return;
    g_quit_asked = true;
    // The windows close as the program ends, and may ask again (unsaved history).
    const auto quit = [] {
        g_quit_decided = true;
        QCoreApplication::quit();
    };
    // The count comes through a callback, so this function may return before it is known; app is
    // held by reference and must outlive the wait.
    tabs::count_pages_that_ask(app, [&app, quit](int pages) {
        if (pages == 0) {
            // Cleared before quit, so that after quit_abandoned the next request gets past the
            // check at the top.
            g_quit_asked = false;
            quit();
            return;
        }
        qCInfo(lcShell).noquote() << "quit asked: pages that may lose changes" << pages;
        // Without a UI view for the current window the box gets no parent and stands alone.
        host::WebView *ui = app.webview(kernel::ui_label_of(kernel::ui_windows().current()));
        auto *box = new QMessageBox(ui ? ui->window() : nullptr);
        box->setObjectName(QStringLiteral("quitQuestion"));
        box->setWindowTitle(main_window_title(kernel::is_private()));
        box->setAttribute(Qt::WA_DeleteOnClose);
        box->setWindowModality(Qt::WindowModal);
        box->setIcon(QMessageBox::Question);
        // The number goes in after the text is localized, so the lookup sees the same source text
        // for any count; 3 pages put "3" in place of {0}.
        box->setText(kernel::localize_interface_text(
            QStringLiteral(
                "Страниц, на которых изменения могут не сохраниться: {0}. Выйти из программы?"))
                         .replace(QLatin1String("{0}"), QString::number(pages)));
        QPushButton *leave = box->addButton(
            kernel::localize_interface_text(QStringLiteral("Выйти")), QMessageBox::AcceptRole);
        leave->setObjectName(QStringLiteral("quitLeave"));
        QPushButton *stay = box->addButton(
            kernel::localize_interface_text(QStringLiteral("Остаться")), QMessageBox::RejectRole);
        stay->setObjectName(QStringLiteral("quitStay"));
        // Enter, Escape and closing the box all count as staying.
        box->setDefaultButton(stay);
        box->setEscapeButton(stay);
        // Both answers clear g_quit_asked, so after staying the next request counts the pages
        // afresh. The box deletes itself once closed, so the pressed button is compared here,
        // while it still exists.
        QObject::connect(box, &QMessageBox::finished, box, [box, leave, quit] {
            g_quit_asked = false;
            if (box->clickedButton() == leave)
                quit();
        });
        // open returns at once and the event loop goes on; the answer arrives through finished.
        box->open();
    });
}

core::Result<void> open_ui_window(host::AppHost &app)
{
    kernel::UiWindows &windows = kernel::ui_windows();
    const QString main = QString::fromLatin1(kernel::k_main_window);
    // A missing main label means the first window was closed while others stayed; its hidden
    // window and view are looked up and reused.
    if (!windows.contains(main)) {
        host::HostWindow *window = app.window(main);
        host::WebView *ui = app.webview(QString::fromLatin1(kernel::k_main_ui));
        if (!window || !ui)
            return core::fail("main window is gone");
        // The label is registered and current before the reload, so the starting page finds its
        // window listed.
        windows.add(main);
        windows.set_current(main);
        // A fresh page: its start asks for a first tab again.
        ui->reload();
        bring_forward(window);
        return {};
    }
    kernel::AppState &state = app.state<kernel::AppState>();
    const QString label = windows.next_label();
    host::HostWindow *window = make_window(app, label);
    if (!window)
        return core::fail("a window labelled " + label.toStdString() + " exists already");
    tabs::add_window_tabs(app, label);
    // The accelerators of the one menu work in this window too (they act on the current one).
    if (QMenuBar *bar = state.app_menu.get())
        for (QMenu *menu : bar->findChildren<QMenu *>())
            for (QAction *action : menu->actions())
                if (!action->shortcut().isEmpty())
                    window->addAction(action);
    windows.add(label);
    windows.set_current(label);
    if (!add_ui_view(app, window, kernel::ui_label_of(label))) {
        // Takes back the registration and the tabs made above; the window itself goes once control
        // is back in the event loop.
        windows.remove(label);
        tabs::close_window_tabs(app, label);
        window->deleteLater();
        return core::fail("cannot add the ui web view");
    }
    // Comes after the view is added, so a window dropped in the branch above never had the close
    // handlers.
    follow_window(app, window);
    bring_forward(window);
    qCInfo(lcShell).noquote() << "window opened" << label;
    return {};
}

core::Result<void> create_main_window(host::AppHost &app)
{
    host::HostWindow *window = make_window(app, QString::fromLatin1(kernel::k_main_window));
    if (!window)
        return core::fail("a window labelled main exists already");
    kernel::AppState &state = app.state<kernel::AppState>();
    // Without a settings store the item starts checked.
    const bool noise_checked
        = state.settings ? state.settings->lock()->settings.noise_suppression : true;
    // The sink keeps a reference to app, which must outlive the menu.
    build_app_menu(
        state, window, noise_checked, [&app](const QString &id) { handle_menu_action(app, id); });

    host::WebView *view = add_ui_view(app, window, QString::fromLatin1(kernel::k_main_ui));
    if (!view)
        return core::fail("cannot add the ui web view");
    follow_window(app, window);

    // Only an address of the app scheme or https is recorded; an empty one leaves ui_url as it
    // was.
    const QUrl current = view->url();
    if (current.scheme() == QLatin1String(host::k_app_scheme)
        || current.scheme() == QLatin1String("https"))
        state.ui_url.set(current.toString());
    return {};
}

// The file is read, changed in memory and written back whole, so unrelated keys survive. A missing
// file starts as {} and is created with the devtools keys.
void edit_profile_preferences(const QString &path)
{
    json doc = json::object();
    if (QFileInfo::exists(path)) {
        auto text = core::read_file(path);
        if (!text)
            return; // unreadable now (locked, no permission): never replaced
        // The last argument turns parse exceptions off: broken text gives a discarded value,
        // tested next.
        doc = json::parse(text->constBegin(), text->constEnd(), nullptr, false);
        if (doc.is_discarded())
            return; // a half-written or foreign file stays as it is
    }
    // Valid JSON can still be an array or a number, which takes no keys; such a file is left
    // untouched.
    if (!doc.is_object())
        return;
    if (!doc.contains("devtools"))
        doc["devtools"] = json::object();
    // The reference stays valid because doc itself gets no further keys below.
    json &devtools = doc["devtools"];
    if (!devtools.is_object())
        return;
    if (!devtools.contains("preferences"))
        devtools["preferences"] = json::object();
    if (devtools["preferences"].is_object()) {
        // The values are JSON strings, written with their quotes, not a boolean and numbers.
        devtools["preferences"]["help.show-release-note"] = "false";
        devtools["preferences"]["release-note-version-seen"] = "9999";
        devtools["preferences"]["releaseNoteVersionSeen"] = "9999";
    }
    for (const char *key :
        { "synced_preferences_sync_disabled", "synced_preferences_sync_enabled" }) {
        // A missing key is created, while one that holds something other than an object is
        // skipped.
        if (!devtools.contains(key))
            devtools[key] = json::object();
        if (devtools[key].is_object())
            devtools[key]["help.show-release-note"] = "false";
    }
    // The result of the write is dropped, so a failure here does not stop the caller.
    const std::string out = doc.dump();
    (void)core::write_file_atomic(path, QByteArray::fromStdString(out));
}

void prepare_webview_profile(const QString &webview_data_dir)
{
    // The engine keeps its profile preferences in this file of the profile folder.
    edit_profile_preferences(
        QDir(webview_data_dir).filePath(QStringLiteral("EBWebView/user_prefs.json")));
}

void show_main_window(host::AppHost &app)
{
    // exchange returns the old value: the first caller gets false and goes on, later ones get true
    // and leave. The flag stays set even if no window is found, so create_main_window has to come
    // first.
    if (g_main_window_shown.exchange(true))
        return;
    host::post_to_main([&app] {
        // Looked up when the posted call runs, on the main thread, rather than captured by the
        // calling thread.
        host::HostWindow *w = app.window(QStringLiteral("main"));
        if (!w)
            return;
        w->show();
        w->raise();
        w->activateWindow();
        qCInfo(lcShell) << "main window shown";
    });
}

} // namespace velok::shell
