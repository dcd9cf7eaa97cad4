#pragma once

#include <QDir>
#include <QFile>
#include <QTcpServer>
#include <qcoro/qcorotask.h>

#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/json.h"
#include "core/locked.h"
#include "settings/settings_store.h"
#include "studio/studio_server.h"
#include "studio/studio_state.h"
#include "support/temp_folder.h"

namespace velok::test {

// Sets an environment variable for one test and puts the old value back.
class EnvScope
{
public:
    EnvScope(const char *name, std::optional<QByteArray> value)
        : m_name(name)
        , m_old(qEnvironmentVariableIsSet(name) ? std::optional(qgetenv(name)) : std::nullopt)
    {
        if (value)
            qputenv(name, *value);
        else
            qunsetenv(name);
    }
    ~EnvScope()
    {
        if (m_old)
            qputenv(m_name, *m_old);
        else
            qunsetenv(m_name);
    }

private:
    const char *m_name;
    std::optional<QByteArray> m_old;
};

// Runs a task to its end here, the event loop turning meanwhile (for results that have no
// empty value, which QCoro::waitFor needs).
template <class T> T finish(QCoro::Task<T> task, int timeout_ms = 60000)
{
    std::optional<T> out;
    auto run = [&]() -> QCoro::Task<void> { out.emplace(co_await task); };
    auto running = run();
    wait_until([&] { return out.has_value(); }, timeout_ms);
    if (!out)
        std::abort(); // a task that never ends is a fault of its own
    return std::move(*out);
}

inline quint16 free_port()
{
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    return probe.serverPort();
}

// A studio state on a free port, its home a folder of the test (set as the custom home), and
// the events it sends kept in order.
struct StudioFixture
{
    TempFolder dir;
    EnvScope e2e { "ZARN_E2E", std::nullopt };
    EnvScope url { "VELOK_STUDIO_URL", std::nullopt };
    EnvScope home_env { "UNSLOTH_STUDIO_HOME", std::nullopt };
    std::shared_ptr<studio::StudioState> state;
    std::mutex events_mutex;
    std::vector<std::pair<std::string, json>> events;

    StudioFixture()
    {
        state = studio::load_studio_key(dir.file("secure/studio-key"));
        state->settings = std::make_shared<core::Locked<settings::SettingsStore>>();
        state->settings->lock()->settings.studio_home = " " + home().toStdString() + " ";
        state->port = free_port();
        state->start_limit = std::chrono::seconds(20);
        state->send_event = [this](std::string_view event, const json &payload) {
            std::lock_guard g(events_mutex);
            events.emplace_back(std::string(event), payload);
        };
    }
    ~StudioFixture() { studio::kill_studio_process(*state); }

    QString home() const { return dir.file("home"); }
    QString program_path() const { return dir.file("home/unsloth_studio/bin/unsloth"); }
    // Puts the fake studio program where the studio's program is looked for.
    void install_program() const
    {
        QDir().mkpath(QFileInfo(program_path()).path());
        QFile::link(QStringLiteral(FAKE_UNSLOTH), program_path());
    }
    std::vector<json> states()
    {
        std::lock_guard g(events_mutex);
        std::vector<json> out;
        for (const auto &[name, payload] : events)
            if (name == "studio:state")
                out.push_back(payload);
        return out;
    }
    QStringList logged()
    {
        std::lock_guard g(events_mutex);
        QStringList out;
        for (const auto &[name, payload] : events)
            if (name == "studio:log")
                out << QString::fromStdString(payload.at("line").get<std::string>());
        return out;
    }
};

} // namespace velok::test
