#include "shell/selftest_commands.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QMetaObject>
#include <QSaveFile>
#include <qcoro/qcorotimer.h>

#include <chrono>

#include "host/runtime.h"
#include "infra/config_import.h"
#include "kernel/arg_reader.h"
#include "kernel/command.h"
#include "shell/startup_options.h"
#include "speech/voice_session.h"

namespace velok::shell {

namespace {

constexpr const char *k_only_in_mode = "only in self-test mode";

json env_or_null(const char *name)
{
    const std::optional<QString> v = env_text(name);
    return v ? json(v->toStdString()) : json(nullptr);
}

// Writes `data` as the file's whole content through a temporary file renamed over it, so the
// driver, which reads the file while the program runs, never sees half of it; the file system's
// own words on failure. A folder that is missing stays missing: the driver named it. Unbuffered,
// a failed write is known before the rename.
core::Result<void> write_whole(const QString &path, const QByteArray &data)
{
    QSaveFile f(path);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Unbuffered))
        return core::fail(f.errorString().toStdString());
    if (f.write(data) != data.size() || !f.commit())
        return core::fail(f.errorString().toStdString());
    return {};
}

// The driver takes its screenshot and deletes the mark file; a driver that never does costs
// about 15 s and no error.
QCoro::Task<kernel::CommandResult> e2e_mark(kernel::CommandContext, json args)
{
    const std::optional<QString> report = env_text("ZARN_E2E_REPORT");
    if (!report)
        co_return core::fail(k_only_in_mode);
    const QString mark = *report + QStringLiteral(".mark");
    if (auto written = write_whole(mark, kernel::arg::qtext(args, "name").toUtf8()); !written)
        co_return core::fail(written.error());
    for (int i = 0; i < 150 && QFileInfo::exists(mark); ++i) {
        auto pause = QCoro::sleepFor(std::chrono::milliseconds(100));
        co_await std::move(pause);
    }
    co_return json(nullptr);
}

QCoro::Task<kernel::CommandResult> e2e_finish(kernel::CommandContext, json args)
{
    const std::optional<QString> report = env_text("ZARN_E2E_REPORT");
    if (!report)
        co_return core::fail(k_only_in_mode);
    // The code is taken before anything is written: a report on disk always comes with the end
    // of the program.
    const int code = static_cast<int>(kernel::arg::opt_i64(args, "code").value_or(1));
    const QByteArray text = kernel::arg::qtext(args, "report").toUtf8();
    if (auto written = write_whole(*report, text); !written)
        co_return core::fail(written.error());
    // The usual shutdown (history saved, helpers stopped, the private folder removed) runs when
    // the event loop ends; without an application the process ends at once.
    QCoreApplication *app = QCoreApplication::instance();
    if (!app
        || !QMetaObject::invokeMethod(
            app, [code] { QCoreApplication::exit(code); }, Qt::QueuedConnection))
        std::exit(code);
    co_return json(nullptr);
}

} // namespace

void register_selftest_commands()
{
    kernel::bind_main_command("e2e_config", [](kernel::CommandContext &, const json &) {
        json out = json::object();
        out["enabled"] = env_text("ZARN_E2E").has_value();
        out["base"] = env_or_null("ZARN_E2E_BASE");
        out["config2"] = env_or_null("ZARN_E2E_CONFIG2");
        out["mireloBase"] = env_or_null("ZARN_E2E_MIRELO_BASE");
        return kernel::CommandResult(std::move(out));
    });
    kernel::bind_task_command("e2e_import_config",
        [](kernel::CommandContext ctx, json args) -> QCoro::Task<kernel::CommandResult> {
            if (!env_text("ZARN_E2E"))
                co_return core::fail(k_only_in_mode);
            auto applied = infra::apply_infra_config(ctx.app, kernel::arg::qtext(args, "path"));
            co_return co_await applied;
        });
    // The voice engine's test mode for the sessions started after it: off, a session runs the
    // real models of the models folder.
    kernel::bind_main_command("e2e_voice_test", [](kernel::CommandContext &, const json &args) {
        if (!env_text("ZARN_E2E"))
            return kernel::CommandResult(core::fail(k_only_in_mode));
        speech::set_voice_test_mode(args.at("on").get<bool>());
        return kernel::CommandResult(json(nullptr));
    });
    kernel::bind_task_command("e2e_mark", e2e_mark);
    kernel::bind_task_command("e2e_finish", e2e_finish);
}

} // namespace velok::shell
