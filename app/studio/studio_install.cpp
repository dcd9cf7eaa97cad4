/*
 * Downloads the studio's installer script, compares its digest with the approved one and runs it
 * with /bin/sh, its output going to the studio log. studio_install checks the home folder and free
 * space, claims the `installing` flag, then chains the download and the run. The script stays in
 * memory until its digest has matched and only then is written to a private folder. A failure of
 * either step comes back as a text, is logged in one place and is returned after the flag is
 * cleared and the state announced.
 */
#include "studio/studio_install.h"

#include <QDir>
#include <QFile>
#include <QtConcurrent/QtConcurrent>
#include <qcoro/qcorofuture.h>

#include "core/files.h"
#include "core/source_text.h"
#include "kernel/helpers.h"
#include "net/fetch.h"
#include "os/known_folders.h"
#include "studio/studio_output.h"
#include "studio/studio_rules.h"
#include "studio/studio_server.h"
#include "studio/studio_state.h"
#include "studio/studio_status.h"

#ifndef VELOK_STUDIO_INSTALLER_URL
#define VELOK_STUDIO_INSTALLER_URL ""
#endif
#ifndef VELOK_STUDIO_INSTALLER_SHA256
#define VELOK_STUDIO_INSTALLER_SHA256 ""
#endif

namespace velok::studio {

namespace {

// Puts the arguments in place of {0}, {1} and so on by position: "{0}: {1}" with "a" and "b" gives
// "a: b". A mark that occurs twice is replaced in both places, and one without an argument stays.
QString fill(std::string_view source, std::initializer_list<QString> args)
{
    QString out = QString::fromUtf8(source.data(), qsizetype(source.size()));
    int n = 0;
    for (const QString &a : args)
        out.replace(QStringLiteral("{%1}").arg(n++), a);
    return out;
}

std::string text(std::string_view s)
{
    return std::string(s);
}

// clang-format off
constexpr std::string_view k_low_space = core::source_text("На диске с папкой {0} свободно {1} ГБ, а нужно не меньше {2} ГБ: выберите папку на другом диске");
// clang-format on

// The script, only when it is the approved one.
QCoro::Task<core::Result<QByteArray>> fetch_script(StudioState &state, const InstallerSource &src)
{
    const QUrl url(src.url);
    // Covers the first address only, as redirects are followed; whether the bytes may run is
    // decided by the digest below, wherever they came from.
    if (!url.isValid() || url.scheme() != QLatin1String("https"))
        co_return core::fail(
            text(core::source_text("Адрес установщика студии должен начинаться с https://")));
    // Tested before the download, so a build without a well-formed digest makes no request.
    if (!is_sha256_hex(src.sha256))
        co_return core::fail(text(core::source_text("Установщик студии не одобрен в этой сборке")));
    net::Request request;
    request.url = url;
    request.idle_limit = std::chrono::milliseconds(30'000);
    request.redirects = net::Redirects::follow;
    if (const QString agent = state.user_agent ? state.user_agent() : QString(); !agent.isEmpty())
        request.headers = { { "User-Agent", agent.toUtf8() } };
    auto fetching = net::fetch(std::move(request));
    const net::Reply reply = co_await fetching;
    const int status = reply.status;
    if (status < 200 || status > 299) {
        // Status 0 means no HTTP answer came, so the reason is the fetch's own detail.
        const QString why
            = status == 0 ? reply.detail : QString::fromStdString(status_with_reason(status));
        co_return core::fail(
            fill(core::source_text("Не удалось скачать установщик студии: {0}"), { why })
                .toStdString());
    }
    const QByteArray &body = reply.body;
    if (!digest_matches(body, src.sha256))
        co_return core::fail(text(core::source_text(
            "Установщик студии изменился и не совпадает с одобренным: он не запущен")));
    co_return body;
}

// Runs the verified script from a folder only this user can write, so that nothing can swap it
// between the check and the run.
QCoro::Task<core::Result<void>> run_script(
    std::shared_ptr<StudioState> state, const QByteArray &script)
{
    const auto dir = os::make_private_dir(os::temp_dir(), QStringLiteral("velok-studio-"));
    if (!dir)
        co_return core::fail(fill(core::source_text("Не удалось запустить установщик: {0}"),
            { QStringLiteral("no private folder") })
                                 .toStdString());
    const QString path = QDir(*dir).filePath(QStringLiteral("install.sh"));
    // The folder is removed on a failed write, on a failed start and after the child's end; a new
    // early return between these needs the same removal.
    if (auto written = core::write_file_atomic(path, script); !written) {
        QDir(*dir).removeRecursively();
        co_return core::fail(fill(core::source_text("Не удалось запустить установщик: {0}"),
            { QString::fromStdString(written.error()) })
                                 .toStdString());
    }
    os::SpawnOptions options;
    options.program = QStringLiteral("/bin/sh");
    options.args = { path };
    options.env = studio_child_env(*state);
    options.env.emplace_back(QStringLiteral("UNSLOTH_SKIP_AUTOSTART"), QStringLiteral("1"));
    auto child = os::ChildProcess::spawn(options);
    if (!child) {
        QDir(*dir).removeRecursively();
        co_return core::fail(fill(core::source_text("Не удалось запустить установщик: {0}"),
            { QString::fromStdString(child.error()) })
                                 .toStdString());
    }
    // Shared, because the lambda on the waiting thread keeps the process as well as this
    // coroutine.
    std::shared_ptr<os::ChildProcess> process = std::move(*child);
    // Both pipes get a reader before the wait: a child that fills a pipe nobody reads blocks on
    // its write and would never exit.
    start_output_reader(state, process->take_stdout());
    start_output_reader(state, process->take_stderr());
    // `wait` blocks until the child ends, so it runs on a pool thread and leaves this thread's
    // event loop free.
    QFuture<os::ChildExit> ended = QtConcurrent::run([process] { return process->wait(); });
    const os::ChildExit exit = co_await ended;
    // Not earlier: the shell may read the script from this folder for as long as it runs.
    QDir(*dir).removeRecursively();
    if (exit.signalled || exit.code != 0) {
        // `exit.code` is a signal number when the child was signalled, otherwise its exit code.
        const QString how = QString::fromStdString(
            exit.signalled ? signal_text(exit.code) : exit_code_text(exit.code));
        co_return core::fail(
            fill(core::source_text("Установщик завершился с ошибкой ({0})"), { how })
                .toStdString());
    }
    // Exit code 0 alone is not taken as success: the installed program must also be found.
    if (!find_studio_endpoint(*state))
        co_return core::fail(
            text(core::source_text("Установщик завершился, но программа unsloth не найдена")));
    co_return core::Result<void>();
}

} // namespace

InstallerSource builtin_installer_source()
{
    return { QStringLiteral(VELOK_STUDIO_INSTALLER_URL), VELOK_STUDIO_INSTALLER_SHA256 };
}

QCoro::Task<core::Result<void>> studio_install(
    std::shared_ptr<StudioState> state, InstallerSource source)
{
    const auto home = studio_home_dir(*state);
    if (!home)
        co_return core::fail(text(core::source_text("Не найдена домашняя папка")));
    // Only a known figure below `k_need_gb` refuses; when the free space cannot be told, the
    // install goes on.
    if (const auto free = kernel::free_space_gb(*home); free && *free < k_need_gb)
        co_return core::fail(
            fill(k_low_space, { *home, QString::number(*free), QString::number(k_need_gb) })
                .toStdString());
    // The exchange sets the flag and reads its old value in one step, so of two calls at once only
    // one goes on. It comes after the checks above because their early returns do not clear it.
    if (state->installing.exchange(true))
        co_return core::fail(text(core::source_text("Установка уже идёт")));

    // Cleared only by the call that won the flag, so a refused one does not wipe the log of the
    // running install.
    state->log.lock()->clear();
    auto announced = emit_studio_state(*state);
    co_await announced;
    pump_studio_log(*state,
        QStringLiteral("Установка Unsloth: официальный установщик ") + QUrl(source.url).host());

    // Gathered here instead of returned early, so that success and failure both reach the flag
    // reset and the last announcement.
    core::Result<void> outcome;
    auto fetching = fetch_script(*state, source);
    auto script = co_await fetching;
    if (!script) {
        outcome = core::fail(script.error());
    } else {
        // run_script borrows the bytes by reference; `script` stays in this frame until the run
        // has ended.
        auto running = run_script(state, *script);
        outcome = co_await running;
    }
    if (!outcome)
        pump_studio_log(*state, QString::fromStdString(outcome.error()));
    // Dropped before the announcement, so the state sent out is built when the install is already
    // over.
    state->installing = false;
    auto finished = emit_studio_state(*state);
    co_await finished;
    co_return outcome;
}

} // namespace velok::studio
