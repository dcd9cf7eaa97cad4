#include "speech/voice_session.h"

#include <QByteArray>
#include <QString>
#include <QUrl>

#include <atomic>
#include <cstdlib>
#include <future>
#include <thread>
#include <unistd.h>

#include "kernel/helpers.h"
#include "net/fetch.h"
#include "os/child_process.h"
#include "speech/cloud_translator.h"
#include "speech/engine_pipes.h"
#include "speech/log.h"
#include "speech/page_scripts.h"
#include "speech/voice_choice.h"
#include "speech/voice_config.h"
#include "speech/voice_state.h"

namespace velok::speech {

namespace {

constexpr std::size_t k_max_audio_body = 1024 * 1024;

bool env_present(const char *name)
{
    const char *v = std::getenv(name);
    if (!v)
        return false;
    const QByteArray raw(v);
    return QString::fromUtf8(raw).toUtf8() == raw;
}

std::string mix_object(double duck, double volume)
{
    return json { { "duck", duck }, { "volume", volume } }.dump();
}

void emit_event(VoiceState &state, std::uint32_t tab, const json &event)
{
    state.ports->emit_voice("voice:event", json { { "tab", tab }, { "event", event } });
}

enum class Reaping { on_its_own_thread, here };

void stop_page(VoiceState &state, std::uint32_t tab)
{
    std::lock_guard gate(state.page_gate);
    state.ports->run_in_tab(tab, k_page_voice_stop);
}

// The rest of a stop, once the session is out of the slot: 'Q', the closed queue, the page's
// stop call unless it is kept, the reaper. A session whose start was still under way has no
// engine yet: only its page is stopped.
void finish_stop(VoiceState &state, VoiceSession session, std::optional<std::uint32_t> keep_page_of,
    Reaping reaping = Reaping::on_its_own_thread)
{
    if (session.queue) {
        push_voice_frame(session.queue, make_voice_frame('Q', std::string_view()));
        close_voice_queue(*session.queue);
    }
    if (keep_page_of != session.tab)
        stop_page(state, session.tab);
    if (!session.child)
        return;
    if (reaping == Reaping::here)
        reap_voice_engine(std::move(session.child));
    else
        std::thread(reap_voice_engine, std::move(session.child)).detach();
    // Dropping the session drops the way to the cloud worker, which then ends.
}

// Takes the session out of the slot when there is one and `wanted` holds for it, in one hold of
// the slot's lock.
template <typename Wanted>
std::optional<VoiceSession> take_session_if(VoiceState &state, Wanted wanted)
{
    auto slot = state.session.lock();
    if (!*slot || !wanted(**slot))
        return std::nullopt;
    std::optional<VoiceSession> out = std::move(*slot);
    slot->reset();
    return out;
}

std::optional<VoiceSession> take_session(VoiceState &state)
{
    return take_session_if(state, [](const VoiceSession &) { return true; });
}

// Takes the session out of the slot only while it is the one with that number.
std::optional<VoiceSession> take_if_number(VoiceState &state, std::uint64_t number)
{
    return take_session_if(state, [number](const VoiceSession &s) { return s.number == number; });
}

bool set_voice_session_status(VoiceState &state, std::uint64_t number, const std::string &status)
{
    auto slot = state.session.lock();
    if (!*slot || (*slot)->number != number)
        return false;
    (*slot)->status = status;
    return true;
}

void voice_reader_thread(std::shared_ptr<VoiceState> state, std::uint64_t number, std::uint32_t tab,
    int output, std::promise<void> read_out)
{
    read_out.set_value_at_thread_exit();
    while (auto frame = read_engine_frame(output)) {
        if (frame->kind == 'S') {
            std::lock_guard gate(state->page_gate);
            {
                auto slot = state->session.lock();
                if (!*slot || (*slot)->number != number)
                    continue;
            }
            if (auto script = speech_play_script(frame->payload))
                state->ports->run_in_tab(tab, *script);
            continue;
        }
        if (frame->kind != 'E')
            continue;
        json event = json::parse(frame->payload, nullptr, false);
        if (event.is_discarded())
            continue;
        const auto type_it = event.is_object() ? event.find("type") : event.end();
        const std::string type = event.is_object() && type_it != event.end() && type_it->is_string()
            ? type_it->get<std::string>()
            : std::string();
        auto flag = [&](const char *key) {
            auto it = event.find(key);
            return it != event.end() && it->is_boolean() && it->get<bool>();
        };
        bool ready = false;
        {
            // The number test and what follows it are one step: a newer session is never
            // touched by this engine's reader.
            auto slot = state->session.lock();
            if (!*slot || (*slot)->number != number)
                continue;
            if (type == "ready") {
                (*slot)->status = "running";
                ready = true;
            } else if (type == "heard" && flag("translate") && (*slot)->cloud_input) {
                (*slot)->cloud_input(event);
            }
        }
        if (ready)
            emit_voice_session(*state);
        emit_event(*state, tab, event);
        if (type == "error" && flag("fatal") && set_voice_session_status(*state, number, "error"))
            emit_voice_session(*state);
    }
    std::optional<VoiceSession> ended = take_if_number(*state, number);
    if (ended) {
        if (ended->status != "error")
            emit_event(*state, tab,
                json { { "type", "error" }, { "message", std::string(k_engine_ended) },
                    { "fatal", true } });
        finish_stop(*state, std::move(*ended), std::nullopt);
        emit_voice_session(*state);
        // Written once everything of this engine has been sent on.
        qCInfo(lcSpeech) << "the voice engine of session" << number << "ended";
    } else {
        // Stopped or replaced before its engine ended: nothing more of this engine is read.
        qCInfo(lcSpeech) << "the voice engine of session" << number << "ended after its session";
    }
    ::close(output);
}

core::Result<std::shared_ptr<os::ChildProcess>> spawn_engine(const std::filesystem::path &engine)
{
    os::SpawnOptions opts;
    opts.program = QString::fromStdString(engine.string());
    opts.pipe_stdin = true;
    opts.discard_stderr = true;
    // The engine finds its libraries beside itself; its folder leads the search path.
    QString path = QString::fromStdString(engine.parent_path().string());
    if (const char *current = std::getenv("PATH"); current && *current)
        path = path.isEmpty() ? QString::fromLocal8Bit(current)
                              : path + QLatin1Char(':') + QString::fromLocal8Bit(current);
    if (!path.isEmpty())
        opts.env.emplace_back(QStringLiteral("PATH"), path);
    auto child = os::ChildProcess::spawn(opts);
    if (!child)
        return core::fail(engine.string() + ": " + child.error());
    return std::shared_ptr<os::ChildProcess>(std::move(*child));
}

} // namespace

namespace {
// -1: as the environment says; 0 or 1: the self-test's word.
std::atomic<int> g_test_mode_override { -1 };
} // namespace

bool voice_test_mode()
{
    if (const int set = g_test_mode_override.load(); set >= 0)
        return set == 1;
    return env_present("ZARN_E2E") && env_present("VELOK_VOICE_TEST");
}

void set_voice_test_mode(std::optional<bool> on)
{
    g_test_mode_override.store(on ? int(*on) : -1);
}

std::string page_voice_start(double duck, double volume)
{
    return "window.__vkVoice && window.__vkVoice.start(" + mix_object(duck, volume) + ")";
}

std::string page_voice_mix(double duck, double volume)
{
    return "window.__vkVoice && window.__vkVoice.mix(" + mix_object(duck, volume) + ")";
}

json voice_session_payload(VoiceState &state)
{
    auto slot = state.session.lock();
    if (!*slot)
        return json { { "session", nullptr } };
    return json { { "session", { { "tab", (*slot)->tab }, { "status", (*slot)->status } } } };
}

void emit_voice_session(VoiceState &state)
{
    state.ports->emit_voice("voice:session", voice_session_payload(state));
}

void stop_voice_session(
    const std::shared_ptr<VoiceState> &state, std::optional<std::uint32_t> keep_page_of)
{
    if (std::optional<VoiceSession> session = take_session(*state))
        finish_stop(*state, std::move(*session), keep_page_of);
    emit_voice_session(*state);
}

void end_voice_session_at_exit(const std::shared_ptr<VoiceState> &state)
{
    if (std::optional<VoiceSession> session = take_session(*state)) {
        const std::uint64_t number = session->number;
        const std::shared_future<void> read_out = session->read_out;
        finish_stop(*state, std::move(*session), std::nullopt, Reaping::here);
        // The engine has gone, and with it its output: its reader ends at once.
        if (read_out.valid() && read_out.wait_for(k_engine_grace) != std::future_status::ready)
            qCWarning(lcSpeech) << "the reader of voice session" << number
                                << "did not end with its engine";
        qCInfo(lcSpeech) << "the voice session" << number << "ended with the program";
    }
    state->ports->close();
}

void stop_voice_session_on_tab(const std::shared_ptr<VoiceState> &state, std::uint32_t tab)
{
    std::optional<VoiceSession> session
        = take_session_if(*state, [tab](const VoiceSession &s) { return s.tab == tab; });
    if (!session)
        return;
    finish_stop(*state, std::move(*session), std::nullopt);
    emit_voice_session(*state);
}

core::Result<json> start_voice_session(const std::shared_ptr<VoiceState> &state,
    std::optional<std::uint32_t> wanted_tab, bool local, const std::string &window,
    std::optional<std::uint64_t> replacing)
{
    auto found = state->ports->find_tab(wanted_tab, window);
    if (!found)
        return core::fail(found.error());
    const std::uint32_t tab = *found;
    const bool test = voice_test_mode();
    VoiceSettings settings = state->ports->voice_settings_snapshot();
    const bool local_translation = local || settings.translator != "cloud";
    // Nothing is asked for or downloaded for a translation the engine cannot make.
    if (local_translation) {
        if (const auto engine = find_voice_helper()) {
            if (auto checked = check_local_translation(*engine); !checked)
                return core::fail(
                    core::fill_placeholders(k_local_translation_unavailable, { checked.error() }));
        }
    }
    const VoiceChoice choice = resolve_voice_choice(*state, std::move(settings), local_translation);
    json missing = voice_models_state(*state, choice);
    if (!test && !missing.empty())
        return json { { "ok", false }, { "missing", std::move(missing) } };
    const auto engine = find_voice_helper();
    if (!engine)
        return core::fail(std::string(k_engine_missing));

    // One start at a time.
    std::lock_guard starting(state->start_mutex);
    std::optional<VoiceSession> old;
    std::uint64_t number = 0;
    {
        // A restart goes on only while its session is still the current one, tested and taken
        // in one hold. The new session holds the slot from here on, without an engine until it
        // has one, so that a stop or the tab's close meanwhile finds it and ends it.
        auto slot = state->session.lock();
        if (replacing && (!*slot || (*slot)->number != *replacing))
            return json(nullptr);
        old = std::move(*slot);
        VoiceSession starting_session;
        starting_session.status = "loading";
        starting_session.number = number = ++state->session_counter;
        starting_session.cloud = !local_translation;
        starting_session.tab = tab;
        starting_session.local = local;
        *slot = std::move(starting_session);
    }
    if (old)
        finish_stop(*state, std::move(*old), tab);
    emit_voice_session(*state);
    // No session follows: the page, whose script an old session on this tab left running, is
    // told to stop.
    auto give_up = [&](const std::string &message) -> core::Result<json> {
        take_if_number(*state, number);
        stop_page(*state, tab);
        emit_voice_session(*state);
        return core::fail(message);
    };
    auto config = build_voice_config(*state, choice, test);
    if (!config)
        return give_up(config.error());
    auto child = spawn_engine(*engine);
    if (!child)
        return give_up(child.error());
    const int input = (*child)->take_stdin();
    if (input < 0) {
        std::thread(reap_voice_engine, *child).detach();
        return give_up("no engine input");
    }
    auto queue = std::make_shared<VoiceFrameQueue>();
    std::thread(voice_writer_thread, queue, input).detach();
    const int output = (*child)->take_stdout();
    if (output < 0) {
        close_voice_queue(*queue);
        std::thread(reap_voice_engine, *child).detach();
        return give_up("no engine output");
    }
    push_voice_frame(queue, make_voice_frame('C', config->dump()));

    VoiceSession session;
    session.child = std::move(*child);
    session.status = "loading";
    session.config = std::move(*config);
    session.queue = queue;
    session.number = number;
    session.cloud = !local_translation;
    session.tab = tab;
    session.local = local;
    if (session.cloud) {
        std::weak_ptr<VoicePorts> ports = state->ports;
        session.cloud_input
            = spawn_cloud_translator({ state->ports->service_client(), choice.settings.target,
                queue, tab, [ports](std::string_view event, const json &payload) {
                    if (auto p = ports.lock())
                        p->emit_voice(event, payload);
                } });
    }
    std::promise<void> read_out;
    session.read_out = read_out.get_future().share();
    const json started { { "ok", true }, { "tab", tab }, { "cloud", !local_translation } };
    bool stored = false;
    {
        // Stored, and the page started, only while the slot still holds this start: a stop
        // after it waits at the gate until the page has been started, so that its stop call
        // comes last.
        std::lock_guard gate(state->page_gate);
        {
            auto slot = state->session.lock();
            if (*slot && (*slot)->number == number) {
                *slot = std::move(session);
                stored = true;
            }
        }
        if (stored)
            state->ports->run_in_tab(
                tab, page_voice_start(choice.settings.duck, choice.settings.volume));
    }
    if (stored) {
        std::thread(voice_reader_thread, state, number, tab, output, std::move(read_out)).detach();
        emit_voice_session(*state);
        return started;
    }
    // A stop or the tab's close came while the engine started: it ended this start, which now
    // ends its engine; the stop has told the panels.
    ::close(output);
    finish_stop(*state, std::move(session), std::nullopt);
    qCInfo(lcSpeech) << "the voice session" << number << "was stopped while it started";
    return started;
}

QCoro::Task<bool> translation_service_online(ServiceClient client)
{
    // Any answer of the service's origin will do: the check is for the network, not the service.
    net::Request request;
    request.method = "HEAD";
    QUrl origin(QString::fromStdString(translation_service_url()));
    origin.setPath(QStringLiteral("/"));
    origin.setQuery(QString());
    origin.setFragment(QString());
    request.url = origin;
    if (!client.user_agent.isEmpty())
        request.headers.emplaceBack("User-Agent", client.user_agent);
    request.limit = k_probe_limit;
    const net::Reply reply = co_await net::fetch(std::move(request));
    co_return reply.answered();
}

QCoro::Task<core::Result<json>> voice_start(std::shared_ptr<VoiceState> state,
    std::optional<std::uint32_t> tab, bool local, std::string window)
{
    if (!local && state->ports->voice_settings_snapshot().translator == "cloud") {
        const bool online = co_await translation_service_online(state->ports->service_client());
        if (!online)
            co_return json { { "ok", false }, { "offline", true } };
    }
    co_return start_voice_session(state, tab, local, window);
}

void restart_voice_session(const std::shared_ptr<VoiceState> &state)
{
    std::uint64_t number = 0;
    std::uint32_t tab = 0;
    bool local = false;
    json running;
    {
        auto slot = state->session.lock();
        if (!*slot)
            return;
        number = (*slot)->number;
        tab = (*slot)->tab;
        local = (*slot)->local;
        running = (*slot)->config;
    }
    const auto test_it = running.find("test");
    const bool test = test_it != running.end() && test_it->is_boolean() && test_it->get<bool>();
    VoiceSettings settings = state->ports->voice_settings_snapshot();
    const bool local_translation = local || settings.translator != "cloud";
    const VoiceChoice choice = resolve_voice_choice(*state, std::move(settings), local_translation);
    if (!test && !voice_models_state(*state, choice).empty())
        return;
    auto config = build_voice_config(*state, choice, test);
    if (!config)
        return;
    if (same_voice_config(*config, running)) {
        qCInfo(lcSpeech) << "the voice session" << number
                         << "keeps its engine after the voice settings changed";
        return;
    }
    auto started = start_voice_session(state, tab, local, std::string(), number);
    if (!started)
        emit_event(*state, tab,
            json { { "type", "error" }, { "message", started.error() }, { "fatal", true } });
    // Written once the new engine runs, or the start failed.
    qCInfo(lcSpeech) << "the voice session" << number
                     << "was replaced after the voice settings changed";
}

void apply_voice_mix(const std::shared_ptr<VoiceState> &state)
{
    std::optional<std::uint32_t> tab;
    {
        auto slot = state->session.lock();
        if (*slot)
            tab = (*slot)->tab;
    }
    if (tab) {
        const VoiceSettings s = state->ports->voice_settings_snapshot();
        state->ports->run_in_tab(*tab, page_voice_mix(s.duck, s.volume));
    }
    restart_voice_session(state);
}

void relay_voice_page_state(VoiceState &state, const std::string &caller_label, const json &page)
{
    const auto tab = kernel::parse_tab_label(QString::fromStdString(caller_label));
    // The state comes from a remote page: only the script's own words go on to the panels.
    if (!tab || !page.is_string() || !known_page_state(page.get<std::string>()))
        return;
    {
        auto slot = state.session.lock();
        if (!*slot || (*slot)->tab != *tab)
            return;
    }
    state.ports->emit_voice("voice:page", json { { "state", page }, { "tab", *tab } });
}

void set_mic_state(VoiceState &state, std::uint32_t tab, bool active)
{
    bool changed = false;
    bool any = false;
    {
        auto pages = state.mic_pages.lock();
        changed = active ? pages->insert(tab).second : pages->erase(tab) > 0;
        any = !pages->empty();
    }
    if (changed)
        state.ports->send_to_ui("mic:update", json(any));
}

void mic_state(VoiceState &state, const std::string &caller_label, bool active)
{
    if (const auto tab = kernel::parse_tab_label(QString::fromStdString(caller_label)))
        set_mic_state(state, *tab, active);
}

void queue_page_audio(VoiceState &state, const std::string &caller_label, const json &body)
{
    const auto tab = kernel::parse_tab_label(QString::fromStdString(caller_label));
    if (!tab || !body.is_binary())
        return;
    const auto &bytes = body.get_binary();
    if (bytes.empty() || bytes.size() > k_max_audio_body || bytes.size() % 4 != 0)
        return;
    std::shared_ptr<VoiceFrameQueue> queue;
    {
        auto slot = state.session.lock();
        if (!*slot || (*slot)->tab != *tab)
            return;
        queue = (*slot)->queue;
    }
    if (!queue) // the session's engine is still starting
        return;
    push_voice_frame(queue, make_voice_frame('A', bytes.data(), bytes.size()));
}

} // namespace velok::speech
