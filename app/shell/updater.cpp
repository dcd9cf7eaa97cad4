/*
 * Carries an update from the first question to the restarted program. A check asks the endpoint
 * and remembers the offer; an installation uses that offer or checks for one, downloads the
 * package beside the install folder, verifies its signature, unpacks it and swaps the folders by
 * renaming. Only after the swap do the exit hooks run, the old tree go and the new program start,
 * so an earlier failure leaves the running program at work. The hooks tie this to the application,
 * and a delayed check at start-up announces a newer version to the interface.
 */
#include "shell/updater.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QPointer>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>
#include <qcoro/qcoroprocess.h>
#include <qcoro/qcorotimer.h>

#include <cstdio>
#include <unistd.h>

#include "core/source_text.h"
#include "host/app_host.h"
#include "host/runtime.h"
#include "kernel/app_state.h"
#include "kernel/events.h"
#include "kernel/webview_setup.h"
#include "net/fetch.h"
#include "settings/settings_store.h"
#include "shell/log.h"
#include "shell/minisign.h"
#include "shell/single_instance.h"
#include "shell/startup_options.h"

namespace velok::shell {

namespace {

QString qs(const std::string &text)
{
    return QString::fromStdString(text);
}

// "Make the updater": its endpoint filled and allowed, its key readable.
struct ReadyUpdater
{
    QUrl endpoint;
    MinisignPublicKey key;
};

// Both keys must be present in the section, because operator[] on a const JSON object does not
// allow for a missing one. Only the first endpoint is used, and its address is checked after the
// placeholders are filled, since they can change it.
core::Result<ReadyUpdater> make_ready(const UpdaterConfig &config)
{
    ReadyUpdater out;
    const json &endpoints = config.section["endpoints"];
    if (!endpoints.is_array() || endpoints.empty() || !endpoints[0].is_string())
        return core::fail("the updater has no endpoint");
    const QString filled = fill_endpoint(
        qs(endpoints[0].get<std::string>()), config.target, config.arch, config.current_version);
    out.endpoint = QUrl(filled);
    if (!is_allowed_update_url(out.endpoint))
        return core::fail("the update endpoint is not an HTTPS address: " + filled.toStdString());
    auto key = parse_minisign_public_key_base64(
        QByteArray::fromStdString(config.section["pubkey"].get<std::string>()).trimmed());
    if (!key)
        return core::fail(key.error());
    out.key = *key;
    return out;
}

// Redirects are followed, never from https to http; the limit is for a silence.
net::Request make_request(const QUrl &url, int timeout_ms)
{
    net::Request request;
    request.url = url;
    request.redirects = net::Redirects::follow;
    request.idle_limit = std::chrono::milliseconds(timeout_ms);
    return request;
}

// A request to the update server that got no answer, said once and in the user's words: the
// network's own detail goes to the log.
std::string unanswered(const net::Reply &reply, const QUrl &url)
{
    qCInfo(lcShell).noquote() << "the update server" << url.host()
                              << "did not answer:" << reply.detail;
    const std::string host = url.host().toStdString();
    // A timeout gets its own wording; every other failure reads as an unavailable server, with the
    // detail left in the log.
    if (reply.failure == net::Failure::timeout)
        return core::fill_placeholders("Сервер обновлений {0} не ответил вовремя", { host });
    return core::fill_placeholders("Сервер обновлений {0} недоступен", { host });
}

// The arguments are references that are used again after the suspension, so the caller has to keep
// both alive until the task is done. check_update does so with a member and a local of its own
// frame.
QCoro::Task<core::Result<std::optional<UpdateRecord>>> ask_endpoint(
    const UpdaterConfig &config, const QUrl &endpoint)
{
    auto fetching = net::fetch(make_request(endpoint, config.timeout_ms));
    const net::Reply reply = co_await fetching;
    if (!reply.answered())
        co_return core::fail(unanswered(reply, endpoint));
    co_return read_update_reply(reply.status, reply.body, config.current);
}

// Streams the package into the file at `path`, reporting every piece.
QCoro::Task<core::Result<void>> download(const UpdaterConfig &config, const QUrl &url,
    const QString &path,
    const std::function<void(std::uint64_t, std::optional<std::uint64_t>)> &progress)
{
    // A negative total means the length is unknown and is passed on as no value. The lambda refers
    // to `progress` by reference and stays in this coroutine's frame for the whole download.
    auto report = [&](qint64 have, qint64 total) {
        if (progress && have > 0) // reported per piece, none before the first
            progress(std::uint64_t(have),
                total < 0 ? std::nullopt : std::optional<std::uint64_t>(total));
    };
    auto downloading = net::download(make_request(url, config.timeout_ms), path, report);
    const net::Reply reply = co_await downloading;
    // A failure to write the local file is sorted out first, so that it is not blamed on the
    // server.
    if (reply.failure == net::Failure::write)
        co_return core::fail("cannot write the update package: " + reply.detail.toStdString());
    if (!reply.answered())
        co_return core::fail(unanswered(reply, url));
    if (reply.status != 200)
        co_return core::fail(
            "the update server answered the download with status " + std::to_string(reply.status));
    co_return core::Result<void> {};
}

core::Result<void> verify_package(
    QFile &file, const MinisignPublicKey &key, const QByteArray &signature_base64)
{
    // Decoding is strict: a character outside the alphabet fails here instead of being skipped.
    // Only whitespace around the text is forgiven.
    auto signature = QByteArray::fromBase64Encoding(
        signature_base64.trimmed(), QByteArray::AbortOnBase64DecodingErrors);
    if (!signature)
        return core::fail("the update signature is not Base64");
    const qint64 size = file.size();
    QByteArray whole;
    // An empty file cannot be mapped, so `whole` stays empty and the signature check decides on it
    // like on any other content.
    if (size > 0) {
        uchar *mapped = file.map(0, size);
        if (!mapped)
            return core::fail(
                "cannot read the update package: " + file.errorString().toStdString());
        // fromRawData does not copy, so the array points into the mapping. The mapping lasts as
        // long as the QFile object, which the caller owns, and that covers the verification below.
        whole = QByteArray::fromRawData(reinterpret_cast<const char *>(mapped), size);
    }
    auto verified = verify_minisign(key, *signature, whole);
    return verified;
}

// The two refusals of installing, in the interface language.
std::string localize(const UpdaterHooks &hooks, const char *source)
{
    const QString s = QString::fromUtf8(source);
    // Without a localize hook the source text is used as it stands.
    return (hooks.localize ? hooks.localize(s) : s).toStdString();
}

} // namespace

Updater::Updater(UpdaterConfig config, UpdaterHooks hooks)
    : m_config(std::move(config))
    , m_hooks(std::move(hooks))
{ }

QCoro::Task<core::Result<json>> Updater::check_update()
{
    const QString current = m_config.current_version;
    // A missing configuration is a normal answer, not a failure, and no request is sent.
    if (!configured())
        co_return update_status(false, current, nullptr);
    auto ready = make_ready(m_config);
    if (!ready)
        co_return core::fail(ready.error());
    auto asking = ask_endpoint(m_config, ready->endpoint);
    auto offer = co_await std::move(asking);
    if (!offer)
        co_return core::fail(offer.error());
    // The inner optional decides the shape of the status: a record gives a pointer to it, no
    // record gives null and so `available` false.
    json status = update_status(true, current, offer->has_value() ? &**offer : nullptr);
    // Stored even when empty, so a check that finds nothing also clears an earlier offer and
    // install_update cannot pick up a stale one. A failed check returns before this and leaves the
    // earlier offer in place.
    m_pending.set(*offer);
    co_return status;
}

QCoro::Task<core::Result<void>> Updater::install_update()
{
    // exchange() sets the flag and returns its former value in one step, so of two simultaneous
    // calls just one goes on.
    if (m_install_running.exchange(true))
        co_return core::fail(localize(m_hooks, "Обновление уже загружается"));
    // Cleared when this installation ends, however it ends.
    struct Running
    {
        std::atomic<bool> &flag;
        ~Running() { flag.store(false); }
    } running { m_install_running };

    // An offer remembered from an earlier check is installed without asking the server again.
    // Otherwise a check runs first, and its result arrives through m_pending, not through the
    // returned status.
    std::optional<UpdateRecord> record = m_pending.get();
    if (!record) {
        auto checking = check_update();
        auto checked = co_await std::move(checking);
        if (!checked)
            co_return core::fail(checked.error());
        record = m_pending.get();
        if (!record)
            co_return core::fail(localize(m_hooks, "Обновлений нет"));
    }
    // Made afresh for the public key; the package address comes from the record.
    auto ready = make_ready(m_config);
    if (!ready)
        co_return core::fail(ready.error());

    // The package lands beside the install tree, so putting the new tree in place is a rename.
    const QString parent = QFileInfo(m_config.install_dir).absolutePath();
    // The temporary folder is deleted with the package in it when this coroutine ends, on the
    // failing paths too.
    QTemporaryDir work(QDir(parent).filePath(QStringLiteral(".velok-update-XXXXXX")));
    if (!work.isValid())
        co_return core::fail("cannot write beside the install folder " + parent.toStdString());
    QFile package(work.filePath(QStringLiteral("package.tar")));
    auto downloading = download(m_config, record->url, package.fileName(), m_hooks.progress);
    if (auto r = co_await std::move(downloading); !r)
        co_return r;
    if (!package.open(QIODevice::ReadOnly))
        co_return core::fail(
            "cannot read the update package: " + package.errorString().toStdString());
    // The whole package is verified before tar reads any of it, and a mismatch ends the
    // installation with the install folder untouched.
    if (auto r = verify_package(package, ready->key, record->signature); !r)
        co_return r;
    package.close();

    QString package_path = package.fileName();
    auto installing
        = install_package(std::move(package_path), m_config.install_dir, m_config.executable_name);
    auto tree = co_await std::move(installing);
    if (!tree)
        co_return core::fail(tree.error());
    // The exit hooks wait until the new tree is in place. Run earlier, they would wind down a
    // program that has to go on after a failed download or unpacking.
    if (m_hooks.exit_cleanup) {
        auto cleaning = m_hooks.exit_cleanup();
        co_await std::move(cleaning);
    }
    commit_installed_tree(*tree);
    package.remove();
    running.flag.store(false);
    // The path is the same as before the update, but it now leads to the new executable.
    if (m_hooks.restart)
        m_hooks.restart(QDir(m_config.install_dir).filePath(m_config.executable_name));
    co_return core::Result<void> {};
}

// Unpacks into a staging folder and then swaps it in with two renames. Both helper folders are
// siblings of the install folder, because a rename works only within one file system. For /opt/app
// and process 4242 they are /opt/.app.new-4242 and /opt/.app.old-4242. On success the old tree
// still exists, and the caller removes it with commit_installed_tree.
QCoro::Task<core::Result<InstalledTree>> install_package(
    QString package, QString install_dir, QString executable_name)
{
    InstalledTree out;
    out.install_dir = QFileInfo(install_dir).absoluteFilePath();
    const QString parent = QFileInfo(out.install_dir).absolutePath();
    const QString base = QFileInfo(out.install_dir).fileName();
    out.staging = QDir(parent).filePath(
        QStringLiteral(".%1.new-%2").arg(base).arg(QCoreApplication::applicationPid()));
    out.old_tree = QDir(parent).filePath(
        QStringLiteral(".%1.old-%2").arg(base).arg(QCoreApplication::applicationPid()));
    // Leftovers under the same name would otherwise mix with the newly unpacked files.
    QDir(out.staging).removeRecursively();
    if (!QDir().mkpath(out.staging))
        co_return core::fail("cannot write beside the install folder " + parent.toStdString());

    // GNU tar leaves out absolute names and names with "..", so nothing lands outside.
    QProcess tar;
    tar.setProgram(QStringLiteral("tar"));
    tar.setArguments({ QStringLiteral("-xf"), package, QStringLiteral("-C"), out.staging,
        QStringLiteral("--no-same-owner") });
    // Error output is merged in, so the readAll() below can quote tar's own message in the
    // failure.
    tar.setProcessChannelMode(QProcess::MergedChannels);
    tar.start();
    // The wrapper outlives the wait it started.
    auto watched = qCoro(tar);
    // The wait has no time limit, since unpacking a large package may take long; the coroutine is
    // suspended meanwhile.
    auto finishing = watched.waitForFinished(-1);
    co_await finishing;
    if (tar.exitStatus() != QProcess::NormalExit || tar.exitCode() != 0) {
        QDir(out.staging).removeRecursively();
        co_return core::fail("cannot unpack the update: "
            + QString::fromLocal8Bit(tar.readAll()).trimmed().toStdString());
    }
    // The executable has to lie at the top of the archive, not inside a wrapping folder. This is
    // checked while the install folder is still in its place.
    const QFileInfo exe(QDir(out.staging).filePath(executable_name));
    if (!exe.isFile() || !exe.isExecutable()) {
        QDir(out.staging).removeRecursively();
        co_return core::fail("the update package holds no " + executable_name.toStdString());
    }

    QDir(out.old_tree).removeRecursively();
    // The install folder has to move away first, because rename() cannot replace a directory that
    // has files in it. That is also why a leftover old tree is removed just before.
    if (::rename(QFile::encodeName(out.install_dir).constData(),
            QFile::encodeName(out.old_tree).constData())
        != 0) {
        QDir(out.staging).removeRecursively();
        co_return core::fail("cannot move the install folder " + out.install_dir.toStdString());
    }
    // If this second rename fails, the old tree is moved back to its former name and the staging
    // folder is removed.
    if (::rename(QFile::encodeName(out.staging).constData(),
            QFile::encodeName(out.install_dir).constData())
        != 0) {
        (void)::rename(QFile::encodeName(out.old_tree).constData(),
            QFile::encodeName(out.install_dir).constData());
        QDir(out.staging).removeRecursively();
        co_return core::fail("cannot put the new install folder in place");
    }
    co_return out;
}

// Ends the way back: until this runs, the former program still lies complete under `old_tree`.
void commit_installed_tree(const InstalledTree &tree)
{
    // Files the running program still has open stay readable until it ends.
    QDir(tree.old_tree).removeRecursively();
}

UpdaterHooks program_updater_hooks(host::AppHost &app)
{
    UpdaterHooks hooks;
    hooks.exit_cleanup = [&app]() -> QCoro::Task<void> {
        auto cleanup = [&app] { app.run_exit_hooks(); };
        // The exit hooks run on the main thread, and the installation waits here until they are
        // done.
        auto cleaning = host::on_main(std::move(cleanup));
        co_await std::move(cleaning);
    };
    hooks.restart = [&app](const QString &executable) {
        // The task runs later, so the host is held by a QPointer, which turns null if the host is
        // destroyed first.
        QPointer<host::AppHost> handle(&app);
        host::post_to_main([handle, executable] {
            // The first argument is the program's own name, which startDetached() takes
            // separately; the rest is handed on so the new program starts with the same options.
            QStringList args = QCoreApplication::arguments();
            if (!args.isEmpty())
                args.removeFirst();
            // The new program waits for this one's hold on the data folder instead of handing
            // its window back to a process that is ending.
            if (handle)
                if (auto *instance = handle->findChild<SingleInstance *>())
                    instance->stop_listening();
            QProcess::startDetached(executable, args);
            // exit() leaves the event loop directly, while quit() may first ask the windows to
            // close. The detached process is not tied to this one and keeps running.
            QCoreApplication::exit(0);
        });
    };
    hooks.progress = [](std::uint64_t received, std::optional<std::uint64_t> total) {
        // An unknown total is sent as null, so the interface can tell it from a size of 0.
        kernel::emit_to_ui("update:progress",
            json { { "received", received }, { "total", total ? json(*total) : json() } });
    };
    hooks.localize = kernel::localize_interface_text;
    return hooks;
}

core::Result<std::shared_ptr<Updater>> make_builtin_updater(host::AppHost &app)
{
    const auto &builtin = context::builtin_config();
    UpdaterConfig config;
    config.section = builtin.updater;
    config.current_version
        = QString::fromUtf8(builtin.version.data(), qsizetype(builtin.version.size()));
    config.current = builtin.semver;
    // The install tree is the whole folder that holds the executable. An installation replaces all
    // of it, so files kept there that are not in the package do not survive.
    config.install_dir = QCoreApplication::applicationDirPath();
    config.executable_name = QFileInfo(QCoreApplication::applicationFilePath()).fileName();
    if (config.install_dir.isEmpty() || config.executable_name.isEmpty())
        return core::fail("the updater cannot find the program's install folder");

    return std::make_shared<Updater>(std::move(config), program_updater_hooks(app));
}

// Returns at once; the check runs later in a spawned task. It is skipped when the setting is off,
// when no usable updater exists and in self-test mode.
void announce_update(host::AppHost &app, int delay_ms)
{
    kernel::AppState &state = app.state<kernel::AppState>();
    // Without a settings store the check counts as switched on. The value is copied out, so
    // nothing stays locked afterwards.
    const bool auto_update = !state.settings || state.settings->lock()->settings.auto_update;
    if (!auto_update) {
        qCInfo(lcShell) << "updater: no start-up check, autoUpdate is off";
        return;
    }
    std::shared_ptr<Updater> updater = state.updater;
    if (!updater || !updater->configured())
        return;
    if (env_text("ZARN_E2E")) {
        // The self-test checks from the pane only.
        qCInfo(lcShell) << "updater: no start-up check in self-test mode";
        return;
    }
    // The task holds its own shared pointer, so the updater outlives the delay even if the
    // application state lets go of it.
    host::Runtime::instance().spawn([updater, delay_ms]() -> QCoro::Task<void> {
        QTimer timer;
        timer.setSingleShot(true);
        timer.start(delay_ms);
        co_await timer;
        // GCC 12: the awaited task is made in its own statement.
        auto checking = updater->check_update();
        auto status = co_await std::move(checking);
        if (!status) {
            // Nobody asked for this check, so its failure goes to the log and not to the
            // interface.
            qCWarning(lcShell).noquote() << "updater:" << QString::fromStdString(status.error());
            co_return;
        }
        const bool newer = status->value("available", false) == true;
        // The interface receives the same status object that the update_check command returns.
        if (newer)
            kernel::emit_to_ui("update:available", *status);
        qCInfo(lcShell) << "updater: the start-up check is done;"
                        << (newer ? "a newer version was offered" : "nothing newer");
    });
}

} // namespace velok::shell
