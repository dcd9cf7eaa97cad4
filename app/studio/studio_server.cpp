/*
 * Finds, starts, probes and ends the studio's server. A start probes the health path, looks for
 * the program, claims `starting`, spawns the child, hands its pipes to the output readers, stores
 * it in `process` and then polls until the server answers. Callers share one StudioState, whose
 * locked fields are held for short steps and not across a `co_await`. Functions that take it by
 * reference need it to outlive their task.
 */
#include "studio/studio_server.h"

#include <QDir>
#include <qcoro/qcorotimer.h>

#include <chrono>

#include "core/source_text.h"
#include "net/fetch.h"
#include "os/known_folders.h"
#include "settings/settings_store.h"
#include "studio/studio_output.h"
#include "studio/studio_state.h"
#include "studio/studio_status.h"

namespace velok::studio {

namespace {

// A variable that is set but empty gives an empty string, not nullopt.
std::optional<QString> env_value(const char *name)
{
    if (!qEnvironmentVariableIsSet(name))
        return std::nullopt;
    return qEnvironmentVariable(name);
}

std::string text(std::string_view s)
{
    return std::string(s);
}

} // namespace

StudioEnv current_studio_env()
{
    StudioEnv env;
    env.self_test = qEnvironmentVariableIsSet("ZARN_E2E");
    env.studio_url = env_value("VELOK_STUDIO_URL");
    env.studio_home = env_value("UNSLOTH_STUDIO_HOME");
    env.profile = os::home_dir();
    return env;
}

QString studio_url(StudioState &state)
{
    return studio_base_url(current_studio_env(), state.port);
}

std::optional<QString> custom_studio_home(StudioState &state)
{
    if (!state.settings)
        return std::nullopt;
    // The setting is copied out while the temporary lock lives, and the lock ends with this
    // statement.
    const std::string home = state.settings->lock()->settings.studio_home;
    return custom_home_from_setting(QString::fromStdString(home));
}

std::optional<QString> studio_home_dir(StudioState &state)
{
    return studio_home_from(custom_studio_home(state), current_studio_env());
}

std::optional<QString> find_studio_endpoint(StudioState &state)
{
    // Read once and used for both the home and the flag, so the two agree even if the setting
    // changes meanwhile.
    const auto custom = custom_studio_home(state);
    const StudioEnv env = current_studio_env();
    return first_program(
        studio_program_candidates(studio_home_from(custom, env), custom.has_value(), env));
}

std::vector<std::pair<QString, QString>> studio_child_env(StudioState &state)
{
    const auto custom = custom_studio_home(state);
    if (!custom)
        return {};
    QDir().mkpath(QDir(*custom).filePath(QStringLiteral("tmp")));
    return studio_child_variables(*custom);
}

QCoro::Task<bool> studio_health_ok(StudioState &state)
{
    net::Request request;
    request.url = QUrl(studio_url(state) + QLatin1String(k_health_path));
    request.idle_limit = std::chrono::milliseconds(3000);
    auto fetching = net::fetch(std::move(request));
    const net::Reply reply = co_await fetching;
    // A redirect or an error status counts as not answering.
    co_return reply.status >= 200 && reply.status <= 299;
}

bool studio_process_alive(StudioState &state)
{
    // The lock is held through the poll and the reset, so no other thread can swap in a new child
    // that would then be dropped by mistake.
    auto slot = state.process.lock();
    if (!*slot)
        return false;
    if (!(*slot)->poll())
        return true;
    slot->reset();
    return false;
}

void kill_studio_process(StudioState &state)
{
    // Taking the child out empties the slot, so a second call does nothing, and the kill runs
    // after the lock is released.
    std::unique_ptr<os::ChildProcess> child = std::move(*state.process.lock());
    if (child)
        child->kill();
}

QCoro::Task<core::Result<void>> wait_for_studio(StudioState &state, bool check_exit)
{
    const auto started = std::chrono::steady_clock::now();
    for (;;) {
        // The limit is tested before each probe, so a probe begun just in time can still succeed a
        // little after it.
        if (std::chrono::steady_clock::now() - started >= state.start_limit)
            co_return core::fail(text(core::source_text("Студия не ответила за 3 минуты")));
        auto probe = studio_health_ok(state);
        if (co_await probe)
            co_return core::Result<void>();
        // Tested after the probe, so a server that answers counts as success even when the child
        // has ended. An empty slot also reads as ended, which is why callers that merely wait for
        // another start pass false.
        if (check_exit && !studio_process_alive(state)) {
            const QString newest = state.log.lock()->newest();
            co_return core::fail(
                QString::fromUtf8(core::source_text("Студия завершилась при запуске: {0}").data())
                    .replace(QLatin1String("{0}"), newest)
                    .toStdString());
        }
        auto pause = QCoro::sleepFor(std::chrono::milliseconds(700));
        co_await pause;
    }
}

QCoro::Task<core::Result<QString>> start_studio_process(std::shared_ptr<StudioState> state)
{
    const QString base = studio_url(*state);
    auto probe = studio_health_ok(*state);
    if (co_await probe)
        co_return base;
    const auto program = find_studio_endpoint(*state);
    if (!program)
        co_return core::fail(text(core::source_text("Tessary не установлен")));
    // `exchange` returns the old value: true means another start is under way, and this one leaves
    // the flag alone.
    if (state->starting.exchange(true)) {
        auto waiting = wait_for_studio(*state, false);
        auto waited = co_await waiting;
        if (!waited)
            co_return core::fail(waited.error());
        co_return base;
    }

    // From here on a failure is stored, not returned at once, because every outcome must reach the
    // line that clears `starting`. A flag left set would make later starts wait without ever
    // spawning.
    std::optional<std::string> spawn_error;
    // A child still running after an earlier timed-out start is waited for again, not doubled.
    if (!studio_process_alive(*state)) {
        os::SpawnOptions options;
        options.program = *program;
        options.args = { QStringLiteral("studio"), QStringLiteral("-H"),
            QLatin1String(k_studio_host), QStringLiteral("-p"), QString::number(state->port) };
        options.env = studio_child_env(*state);
        auto child = os::ChildProcess::spawn(options);
        if (!child) {
            spawn_error = program->toStdString() + ": " + child.error();
        } else {
            // The pipes are taken before the move, which leaves `*child` null.
            start_output_reader(state, (*child)->take_stdout());
            start_output_reader(state, (*child)->take_stderr());
            *state->process.lock() = std::move(*child);
        }
    }
    core::Result<void> outcome;
    if (spawn_error) {
        outcome = core::fail(*spawn_error);
    } else {
        auto announced = emit_studio_state(*state);
        co_await announced;
        auto waiting = wait_for_studio(*state, true);
        outcome = co_await waiting;
    }
    // Cleared before the announcement, so the status sent out no longer says a start is running.
    state->starting = false;
    auto announced = emit_studio_state(*state);
    co_await announced;
    if (!outcome)
        co_return core::fail(outcome.error());
    co_return base;
}

} // namespace velok::studio
