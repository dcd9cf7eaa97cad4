#include "shell/main_window.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLoggingCategory>

#include <atomic>

#include "core/files.h"
#include "host/app_host.h"
#include "host/runtime.h"
#include "host/scheme.h"
#include "kernel/app_state.h"
#include "settings/settings_apply.h"
#include "settings/settings_store.h"
#include "shell/actions.h"
#include "shell/log.h"
#include "shell/menu.h"

namespace velok::shell {

namespace {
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

QString ui_init_script(host::AppHost &app)
{
    return ui_init_script_text(
        settings::current_appearance(app.state<kernel::AppState>()), kernel::is_private());
}

core::Result<void> create_main_window(host::AppHost &app)
{
    host::WindowOptions opts;
    opts.label = QStringLiteral("main");
    opts.title = main_window_title(kernel::is_private());
    opts.size = QSize(k_main_width, k_main_height);
    opts.min_size = QSize(k_main_min_width, k_main_min_height);
    opts.frameless = true;
    host::HostWindow *window = app.create_window(opts);
    if (!window)
        return core::fail("a window labelled main exists already");
    kernel::AppState &state = app.state<kernel::AppState>();
    const bool noise_checked
        = state.settings ? state.settings->lock()->settings.noise_suppression : true;
    build_app_menu(
        state, window, noise_checked, [&app](const QString &id) { handle_menu_action(app, id); });

    host::WebViewOptions ui;
    ui.label = QStringLiteral("ui");
    ui.url = QUrl(host::app_origin() + QStringLiteral("/index.html"));
    ui.init_scripts = { ui_init_script(app) };
    // Qt sizes are logical pixels already.
    ui.geometry = QRect(QPoint(0, 0), window->size());
    ui.fill = true;
    ui.private_mode = kernel::is_private();
    ui.own_origin_only = true;
    host::WebView *view = app.add_child_webview(window, ui);
    if (!view)
        return core::fail("cannot add the ui web view");
    QObject::connect(view, &QWebEngineView::loadFinished, view, [view](bool ok) {
        qCInfo(lcShell).noquote() << "ui loaded" << view->url().toString() << ok;
    });

    const QUrl current = view->url();
    if (current.scheme() == QLatin1String(host::k_app_scheme)
        || current.scheme() == QLatin1String("https"))
        state.ui_url.set(current.toString());
    return {};
}

void edit_profile_preferences(const QString &path)
{
    json doc = json::object();
    if (QFileInfo::exists(path)) {
        auto text = core::read_file(path);
        if (!text)
            return; // unreadable now (locked, no permission): never replaced
        doc = json::parse(text->constBegin(), text->constEnd(), nullptr, false);
        if (doc.is_discarded())
            return; // a half-written or foreign file stays as it is
    }
    if (!doc.is_object())
        return;
    if (!doc.contains("devtools"))
        doc["devtools"] = json::object();
    json &devtools = doc["devtools"];
    if (!devtools.is_object())
        return;
    if (!devtools.contains("preferences"))
        devtools["preferences"] = json::object();
    if (devtools["preferences"].is_object()) {
        devtools["preferences"]["help.show-release-note"] = "false";
        devtools["preferences"]["release-note-version-seen"] = "9999";
        devtools["preferences"]["releaseNoteVersionSeen"] = "9999";
    }
    for (const char *key :
        { "synced_preferences_sync_disabled", "synced_preferences_sync_enabled" }) {
        if (!devtools.contains(key))
            devtools[key] = json::object();
        if (devtools[key].is_object())
            devtools[key]["help.show-release-note"] = "false";
    }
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
    if (g_main_window_shown.exchange(true))
        return;
    host::post_to_main([&app] {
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
