#include "shell/setup.h"

#include <QApplication>
#include <QDir>
#include <QFileInfo>
#include <QIcon>
#include <QImage>
#include <QPixmap>
#include <QSocketNotifier>
#include <QThread>
#include <QThreadPool>

#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <unistd.h>

#include "agent/agent_commands.h"
#include "agent/llm_aborts.h"
#include "agent/session_store.h"
#include "agent/studio_link.h"
#include "context/assets.h"
#include "context/authority.h"
#include "context/builtin_config.h"
#include "core/files.h"
#include "history/download_glue.h"
#include "history/downloads.h"
#include "history/history_commands.h"
#include "history/history_store.h"
#include "host/access.h"
#include "host/app_host.h"
#include "host/grants.h"
#include "host/interface_locale.h"
#include "host/interface_look.h"
#include "host/runtime.h"
#include "host/scene_graph.h"
#include "host/scheme.h"
#include "infra/account_window.h"
#include "infra/avatar_sync.h"
#include "infra/config_import.h"
#include "infra/infra_commands.h"
#include "infra/infra_setup.h"
#include "infra/key_sync.h"
#include "infra/mirelo_state.h"
#include "infra/sign_out.h"
#include "kernel/app_state.h"
#include "kernel/browser_input.h"
#include "kernel/catalogue.h"
#include "kernel/dispatcher.h"
#include "kernel/events.h"
#include "kernel/popup_state.h"
#include "kernel/webview_setup.h"
#include "messenger/messenger_commands.h"
#include "os/known_folders.h"
#include "services/notif_commands.h"
#include "services/page_storage_commands.h"
#include "services/svc_commands.h"
#include "settings/i18n.h"
#include "settings/password_commands.h"
#include "settings/password_store.h"
#include "settings/settings_apply.h"
#include "settings/settings_commands.h"
#include "settings/settings_store.h"
#include "settings/vault.h"
#include "shell/action_hooks.h"
#include "shell/actions.h"
#include "shell/app_commands.h"
#include "shell/data_folders.h"
#include "shell/dialogs.h"
#include "shell/log.h"
#include "shell/main_window.h"
#include "shell/popup_commands.h"
#include "shell/selftest_commands.h"
#include "shell/single_instance.h"
#include "shell/startup_options.h"
#include "shell/tab_actions.h"
#include "shell/ui_ready_commands.h"
#include "shell/unsaved_history.h"
#include "shell/update_commands.h"
#include "shell/updater.h"
#include "speech/speech_commands.h"
#include "speech/voice_session.h"
#include "studio/studio_commands.h"
#include "studio/studio_link.h"
#include "studio/studio_server.h"
#include "studio/studio_state.h"
#include "tabs/page_guard.h"
#include "tabs/tab_commands.h"
#include "tabs/tab_table.h"

namespace velok::shell {

namespace {

QString identifier()
{
    const auto id = context::builtin_config().identifier;
    return QString::fromUtf8(id.data(), qsizetype(id.size()));
}

std::optional<QString> host_app_data_dir()
{
    auto local = os::local_app_data();
    if (!local)
        return std::nullopt;
    return QDir(*local).filePath(identifier());
}

int g_signal_pipe[2] = { -1, -1 };

void on_quit_signal(int)
{
    char c = 1;
    (void)!::write(g_signal_pipe[1], &c, 1);
}

// SIGTERM and SIGINT end the run through the event loop, so the exit event still runs.
void quit_on_signals(QCoreApplication &app)
{
    if (::pipe2(g_signal_pipe, O_CLOEXEC) != 0)
        return;
    auto *notifier = new QSocketNotifier(g_signal_pipe[0], QSocketNotifier::Read, &app);
    QObject::connect(notifier, &QSocketNotifier::activated, &app, [] { quit_without_asking(); });
    struct sigaction sa
    {
    };
    sa.sa_handler = on_quit_signal;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGTERM, &sa, nullptr);
    ::sigaction(SIGINT, &sa, nullptr);
}

// The menu and popup actions of the infrastructure, each a detached task.
void install_infra_actions()
{
    auto task = [](Action action, std::function<QCoro::Task<void>(host::AppHost &)> body) {
        set_action_hook(action, [body](host::AppHost &app, const ActionRoute &) {
            host::AppHost *a = &app;
            host::Runtime::instance().spawn([a, body] { return body(*a); });
        });
    };
    // The import shows a failure in a message box, which nothing waits for.
    task(Action::ImportConfig, [](host::AppHost &app) -> QCoro::Task<void> {
        auto picked = infra::pick_infra_config(app);
        const json result = co_await picked;
        auto error = result.find("error");
        if (error == result.end() || !error->is_string())
            co_return;
        // The failure is a finished Russian message; the box speaks the interface language.
        const QString text = settings::localize_message(
            app.state<kernel::AppState>(), QString::fromStdString(error->get<std::string>()));
        host::Runtime::instance().spawn(
            [text] { return error_box(QStringLiteral("Velok App"), text); });
    });
    task(Action::SignIn, infra::open_start_page);
    // The outcome of the synchronisation, success or failure, is a toast.
    task(Action::SyncKeys, [](host::AppHost &app) -> QCoro::Task<void> {
        auto synced = infra::sync_messenger_keys(app);
        const core::Result<std::string> r = co_await synced;
        kernel::emit_to_ui("ui:toast", r ? *r : r.error());
    });
    task(Action::AvatarPick, infra::pick_avatar);
    task(Action::AvatarService, infra::use_service_avatar);
    auto numbered = [](Action action, QCoro::Task<void> (*body)(host::AppHost &, uint64_t)) {
        set_action_hook(action, [body](host::AppHost &app, const ActionRoute &route) {
            host::AppHost *a = &app;
            const uint64_t n = route.number;
            host::Runtime::instance().spawn([a, n, body] { return body(*a, n); });
        });
    };
    numbered(Action::AvatarUse, infra::use_history_avatar);
    numbered(Action::AvatarDelete, infra::delete_history_avatar);
    task(Action::SignOut, infra::sign_out_and_announce);
    task(Action::Forget, infra::forget_infra);
    set_action_hook(Action::OpenNotification, [](host::AppHost &app, const ActionRoute &route) {
        services::open_notification_in_background(app, route.number);
    });
    set_action_hook(Action::OpenService, [](host::AppHost &app, const ActionRoute &route) {
        host::AppHost *a = &app;
        const QString id = QString::fromStdString(route.text);
        host::Runtime::instance().spawn([a, id]() -> QCoro::Task<void> {
            auto opened = infra::open_infra_service(*a, id);
            co_await opened;
        });
    });
}

// Told the interface language once it is known (an empty code: it never will be).
using LanguageKnown = std::function<void(const std::string &code)>;

// The stores of the data folder, in the order they load.
struct LoadedStores
{
    infra::InfraParts infra;
    std::shared_ptr<core::Locked<settings::SettingsStore>> settings;
    std::shared_ptr<settings::PasswordStore> passwords;
    std::shared_ptr<agent::SessionStore> sessions;
    std::shared_ptr<history::HistoryStore> history;
    std::shared_ptr<studio::StudioState> studio;
};

// Opens the store key, then loads every store that needs it. Touches no window, web view or
// other object of the main thread.
LoadedStores load_stores(const DataLayout &layout, const QString &logs,
    const QStringList &migration_log, const std::optional<QString> &mirelo_override,
    const LanguageKnown &language_known)
{
    const QString settings_file = QDir(layout.settings).filePath(QStringLiteral("settings.json"));
    // The engine starts in the interface language; it need not wait for the store key.
    language_known(settings::interface_language_in(settings_file));
    settings::load_vault_key(
        layout.secure, QDir(logs).filePath(QStringLiteral("vault.log")), migration_log);
    LoadedStores out;
    out.infra = infra::setup_infra({ layout.secure, layout.avatars, logs }, mirelo_override);
    out.settings = std::make_shared<core::Locked<settings::SettingsStore>>(settings::load_settings(
        settings_file, QDir(layout.secure).filePath(QStringLiteral("llm-key"))));
    // The window's title and menus are in the interface language: its dictionary is parsed here,
    // beside the engine's start, rather than on the way to the window.
    settings::prepare_dictionary(out.settings->lock()->settings.language);
    out.passwords
        = settings::load_passwords(QDir(layout.secure).filePath(QStringLiteral("passwords.json")));
    // A private window keeps its chats and history in the private folder, removed at exit.
    out.sessions = agent::load_sessions(kernel::is_private()
            ? QDir(private_data_dir()).filePath(QStringLiteral("chat"))
            : layout.chat);
    out.history = history::load_history(kernel::is_private()
            ? QDir(private_data_dir()).filePath(QStringLiteral("history"))
            : layout.history);
    out.studio
        = studio::load_studio_key(QDir(layout.secure).filePath(QStringLiteral("studio-key")));
    return out;
}

} // namespace

void register_all_commands()
{
    register_shell_commands();
    register_app_commands();
    register_selftest_commands();
    history::register_history_commands();
    tabs::register_tabs_commands();
    settings::register_settings_commands();
    install_active_tab_lookup();
    kernel::add_snapshot_part(tabs::tabs_snapshot);
    kernel::set_first_tab_hook(tabs::open_first_tab);
    settings::register_password_commands();
    agent::register_agent_commands();
    register_popup_commands();
    register_update_commands();
    messenger::register_messenger_commands();
    studio::register_studio_commands();
    speech::register_speech_commands();
    infra::register_infra_commands();
    services::register_service_commands();
    services::register_notif_commands();
    services::register_page_storage_commands();
    infra::set_account_ui_script([](host::AppHost &app) { return ui_init_script(app); });
    install_infra_actions();
}

core::Result<void> install_command_authority()
{
    const std::vector<std::string_view> names = kernel::command_names();
    auto authority = std::make_unique<context::CommandAuthority>(context::program_manifests(names));
    if (auto r = context::add_static_capabilities(*authority, names); !r)
        return r;
    host::install_authority(std::move(authority));
    return {};
}

namespace {

// The data folder made ready for the stores and the engine's profile: chosen, claimed, migrated.
struct PreparedFolders
{
    FolderChoice folders;
    bool private_window = false;
    // A normal launch: the data folder's lock, or none when another process took the window.
    SingleInstance::Lock claim;
    DataLayout layout;
    QStringList migration_log;
    QString logs;
    LoadedStores stores;
};

// Then loads the stores. Touches no window, web view or other object of the main thread, so it
// runs while that thread starts the web engine.
core::Result<PreparedFolders> prepare_folders(
    const QStringList &args, const LanguageKnown &language_known)
{
    PreparedFolders out;
    // Folders: the environment first, then the migrated known folders.
    const std::optional<QString> user_data = env_text("ZARN_USER_DATA");
    const std::optional<QString> roaming = migrate_data_folder(os::roaming_app_data());
    const std::optional<QString> local = migrate_data_folder(os::local_app_data());
    auto folders = choose_folders(user_data, roaming, local, host_app_data_dir());
    if (!folders)
        return core::fail(folders.error());
    out.folders = *folders;
    const QString data_dir = folders->data_dir;
    if (!core::make_owner_folder(data_dir))
        return core::fail("cannot create the data folder " + data_dir.toStdString());
    out.private_window = has_private_switch(args);
    if (!out.private_window) {
        auto claimed = SingleInstance::take_lock(data_dir);
        if (!claimed)
            return core::fail(claimed.error());
        out.claim = *claimed;
        // The running process opens the window; this one ends without touching the folder.
        if (out.claim.outcome == SingleInstance::Outcome::HandedOver)
            return out;
    }
    out.layout = data_layout(data_dir);
    out.migration_log = migrate_data_files(out.layout, data_dir);
    out.migration_log << remove_stale_temporaries(
        out.layout, data_dir, out.folders.webview_data_dir);
    out.migration_log << remove_stale_private_dirs(os::temp_dir());
    out.logs = logs_dir().value_or(QDir(data_dir).filePath(QStringLiteral("logs")));
    // The local folder (logs, models, the engine's profile) is the owner's alone, as the data
    // folder is.
    core::make_owner_folder(QFileInfo(out.logs).absolutePath());
    core::make_owner_folder(out.logs);
    if (out.folders.webview_data_dir) {
        core::make_owner_folder(*out.folders.webview_data_dir);
        // The engine's profile preferences are edited before the engine opens the profile.
        prepare_webview_profile(*out.folders.webview_data_dir);
    }
    for (const QString &line : out.migration_log)
        qCInfo(lcShell).noquote() << line;
    if (out.private_window) {
        kernel::set_private_mode();
        if (private_data_dir().isEmpty())
            return core::fail("cannot create the private data folder");
    }
    // The store key, then the stores in their order.
    out.stores = load_stores(out.layout, out.logs, out.migration_log,
        mirelo_config_override(args, env_text("ZARN_MIRELO_CONFIG")), language_known);
    return out;
}

} // namespace

core::Result<void> setup_app(host::AppHost &app)
{
    const QStringList args = QCoreApplication::arguments();

    // The data folder is chosen, locked and migrated, and the stores load, on a thread of their
    // own while this thread starts the web engine, which takes longest of all before the UI page
    // can load. The engine's start opens no profile: the program's own opens below, once its
    // folder is ready.
    auto language = std::make_shared<std::promise<std::string>>();
    std::future<std::string> language_code = language->get_future();
    auto told = std::make_shared<std::once_flag>();
    const LanguageKnown tell = [language, told](const std::string &code) {
        std::call_once(*told, [&] { language->set_value(code); });
    };
    std::future<core::Result<PreparedFolders>> preparing
        = std::async(std::launch::async, [args, tell] {
              auto prepared = prepare_folders(args, tell);
              tell({});
              return prepared;
          });
    // Qt's texts and the engine's own pages in the interface language, which the engine takes
    // when it starts.
    const std::string code = language_code.get();
    host::use_interface_language(QString::fromStdString(code.empty() ? "en" : code));
    host::start_web_engine();
    auto prepared = preparing.get();
    if (!prepared)
        return core::fail(prepared.error());
    const FolderChoice folders = prepared->folders;
    const QString data_dir = folders.data_dir;
    const bool private_window = prepared->private_window;
    if (!private_window) {
        if (prepared->claim.outcome == SingleInstance::Outcome::HandedOver) {
            QMetaObject::invokeMethod(
                qApp, [] { QCoreApplication::exit(0); }, Qt::QueuedConnection);
            return {};
        }
        auto listening = SingleInstance::listen(data_dir, std::move(prepared->claim.lock));
        if (!listening)
            return core::fail(listening.error());
        std::unique_ptr<SingleInstance> primary = std::move(*listening);
        primary->setParent(&app);
        // A later launch on this folder asks for a window: it opens here, in this process.
        primary.release()->on_request([&app](const QString &) {
            if (auto r = open_ui_window(app); !r)
                qCWarning(lcShell).noquote() << "new window:" << QString::fromStdString(r.error());
        });
    }
    if (private_window)
        // Nothing of the browser profile goes to disk: the normal process owns that folder.
        app.set_private_only(true);

    // The authority exists before the first web view.
    if (auto r = install_command_authority(); !r)
        return r;
    register_all_commands();
    kernel::install_dispatcher(app);

    if (folders.webview_data_dir)
        app.set_webview_data_dir(*folders.webview_data_dir);
    tabs::GuardedPage::serve_questions(app.profile(kernel::is_private()));

    LoadedStores stores = std::move(prepared->stores);
    auto *state = new kernel::AppState;
    state->infra = std::move(stores.infra.infra);
    state->mirelo = std::move(stores.infra.mirelo);
    state->settings = std::move(stores.settings);
    state->passwords = std::move(stores.passwords);
    state->sessions = std::move(stores.sessions);
    state->llm_aborts = std::make_shared<agent::LlmAborts>();
    state->webview_data_dir = folders.webview_data_dir;
    state->history = std::move(stores.history);
    state->studio = std::move(stores.studio);
    state->studio->settings = state->settings;
    state->studio->send_event = [](std::string_view event, const json &payload) {
        kernel::emit_event(QStringLiteral("ui"), event, payload);
    };
    state->studio->user_agent = [state] { return state->user_agent.get(); };
    // The agent takes the studio's key for the studio's API and starts the studio when it needs it.
    // The link holds the studio weakly: the studio ends with the program's state, not with the
    // static link after the application is gone.
    const std::weak_ptr<studio::StudioState> studio_state = state->studio;
    agent::set_studio_link({ [studio_state](const std::string &base_url) {
                                const auto studio = studio_state.lock();
                                return studio ? studio::studio_key_for_base_url(*studio, base_url)
                                              : std::nullopt;
                            },
        [studio_state](std::string base_url) -> QCoro::Task<core::Result<void>> {
            const auto studio = studio_state.lock();
            if (!studio)
                co_return core::Result<void>();
            auto running = studio::ensure_studio_running(studio, std::move(base_url));
            co_return co_await std::move(running);
        } });
    speech::setup_voice_state(app, *state, folders.models_dir);
    state->tabs = std::make_shared<tabs::Tabs>();
    state->popup = std::make_shared<kernel::PopupState>();
    app.manage(state);
    infra::install_infra_hooks(app);
    kernel::set_interface_localizer(
        [state](const QString &source) { return settings::localize(*state, source); });
    tell_failed_history_saves(*state);
    ask_before_quitting_unsaved(app);
    history::install_download_handler(
        app.profile(kernel::is_private()), state->history, [] { return history::downloads_dir(); },
        tabs::GuardedPage::permits);

    // Qt's own surfaces in the interface's theme before the first window exists.
    host::use_interface_theme(QString::fromStdString(
        state->settings ? state->settings->lock()->settings.theme : std::string("system")));
    kernel::configure_new_webviews(app);
    kernel::set_menu_action_handler(
        [&app](const QString &id, const QString &window) { handle_menu_action(app, id, window); });
    if (auto r = create_main_window(app); !r)
        return r;

    auto updater = make_builtin_updater(app);
    if (!updater)
        return core::fail(updater.error());
    state->updater = *updater;
    announce_update(app);
    host::allow_page_commands(app);
    infra::start_infra(app);

    show_main_window_later(app);
    return {};
}

void show_main_window_later(host::AppHost &app)
{
    std::thread([&app] {
        std::this_thread::sleep_for(std::chrono::seconds(4));
        show_main_window(app);
    }).detach();
}

namespace {

// What the run changed but could not write (a full disk, say) is tried once more; what still
// does not reach the disk is said, not dropped without a word.
void save_unsaved_at_exit(host::AppHost &app)
{
    if (auto &store = app.state<kernel::AppState>().settings) {
        auto s = store->lock();
        if (!s->unsaved.empty())
            if (auto saved = settings::save_settings(*s); !saved)
                qCWarning(lcShell).noquote()
                    << "settings not saved at exit:" << QString::fromStdString(saved.error());
    }
    if (infra::MireloState *m = infra::mirelo_state(app)) {
        auto storage = m->page_storage.lock();
        if (storage->entries != storage->saved)
            if (auto saved = infra::save_page_storage(*storage); !saved)
                qCWarning(lcShell).noquote()
                    << "page storage not saved at exit:" << QString::fromStdString(saved.error());
    }
}

} // namespace

void on_exit_event(host::AppHost &app)
{
    // The changes of the last second; a saver that is writing is waited for, not overtaken.
    if (app.has_state()) {
        // The voice engine's threads reach into the program: the session ends before it does.
        if (auto &voice = app.state<kernel::AppState>().voice)
            speech::end_voice_session_at_exit(voice);
        // The studio server this run started ends with it.
        if (auto &studio = app.state<kernel::AppState>().studio)
            studio::kill_studio_process(*studio);
        if (auto &history = app.state<kernel::AppState>().history) {
            history->close();
            if (auto saved = history->save_history(); !saved)
                qCWarning(lcShell).noquote()
                    << "history not saved at exit:" << QString::fromStdString(saved.error());
        }
        save_unsaved_at_exit(app);
    }
    if (kernel::is_private()) {
        const QString dir = private_data_dir();
        if (!dir.isEmpty())
            QDir(dir).removeRecursively();
    }
}

int run(int argc, char **argv)
{
    host::register_app_scheme();

    // The context (configuration and front-end table) is made on a thread with an 8 MiB stack,
    // while this thread makes the application, which needs none of it.
    std::optional<context::AssetTable> assets;
    std::unique_ptr<QThread> ctx_thread(QThread::create([&assets] {
        (void)context::builtin_config();
        assets.emplace(context::AssetTable::embedded());
    }));
    ctx_thread->setStackSize(8 * 1024 * 1024);
    ctx_thread->start();

    QApplication qapp(argc, argv);
    if (!ctx_thread->wait() || !assets) {
        qCCritical(lcShell) << "the application context could not be created";
        return 101;
    }

    // Serving the UI page's files then only copies them: the unpacking runs meanwhile.
    QThreadPool::globalInstance()->start([table = *assets] { table.warm(); });

    QApplication::setApplicationName(QStringLiteral("velok-app"));
    QApplication::setApplicationVersion(
        QString::fromUtf8(context::builtin_config().version.data()));
    QApplication::setDesktopFileName(identifier());
    // The window icon's picture is read beside the engine's start. The first picture file read
    // in a run loads every image plugin (each is asked whether the file is its own) and the
    // libraries they bring: read here, off this thread, the main window's menu bar, whose style
    // reads its standard icons from files, finds them loaded. The icon is in place before the
    // event loop runs, so before any window is shown.
    std::future<QImage> icon
        = std::async(std::launch::async, [] { return QImage(QStringLiteral(":/velok/icon.png")); });
    host::choose_scene_graph();

    quit_on_signals(qapp);
    host::Runtime::instance().start();
    host::AppHost app(*assets);
    if (auto r = setup_app(app); !r) {
        qCCritical(lcShell).noquote()
            << "error while running Velok App:" << QString::fromStdString(r.error());
        host::Runtime::instance().stop();
        return 1;
    }
    QApplication::setWindowIcon(QIcon(QPixmap::fromImage(icon.get())));
    app.on_exit([&app] { on_exit_event(app); });
    QObject::connect(&qapp, &QCoreApplication::aboutToQuit, &app, [&app] { app.run_exit_hooks(); });
    const int code = qapp.exec();
    host::Runtime::instance().stop();
    return code;
}

} // namespace velok::shell
