// Voice sessions over real pipes: the built engine in its test mode, and small shell engines
// that die, write garbage or report a fatal error late.
#include <qcoro/qcorotask.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <thread>

#include "fake_ports.h"
#include "fakes/model_hub_fake.h"
#include "fakes/translation_fake.h"
#include "os/child_process.h"
#include "speech/catalogue.h"
#include "speech/engine_pipes.h"
#include "speech/frame_queue.h"
#include "speech/model_downloads.h"
#include "speech/task_wait.h"
#include "speech/voice_inventory.h"
#include "speech/voice_session.h"
#include "speech/voice_state.h"
#include "support/log_watch.h"
#include "support/temp_folder.h"

namespace velok::speech {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Emitted = test::FakePorts::Emitted;

// Builds the bytes through make_voice_frame, the same call that frames what goes to the engine, so
// a shell engine that prints them with cat speaks the framing the reader expects.
std::string engine_frame(char kind, const std::string &payload)
{
    const VoiceFrame f = make_voice_frame(kind, payload);
    return std::string(f.begin(), f.end());
}

// Counts the "voice:event" payloads whose inner event has this type. The is_object check must come
// first: the reader also passes on bare values such as 5, and value() throws on JSON that is not
// an object.
std::size_t count_events(const std::vector<Emitted> &events, const std::string &type)
{
    return std::count_if(events.begin(), events.end(), [&](const Emitted &e) {
        return e.event == "voice:event" && e.payload["event"].is_object()
            && e.payload["event"].value("type", "") == type;
    });
}

// The last "voice:session" event says this.
bool session_is(const std::vector<Emitted> &events, const json &session)
{
    // Walks backwards and judges only the newest "voice:session" event, so an earlier "running"
    // cannot satisfy a wait. Comparing with nullptr asks whether the last word was that no session
    // is left; with no such event at all the answer is false.
    for (auto it = events.rbegin(); it != events.rend(); ++it) {
        if (it->event == "voice:session")
            return it->payload["session"] == session;
    }
    return false;
}

// Each test gets its own folder, ports, state and translation service, while the settings that
// choose engine and service go through the process environment. The order of the members matters:
// the state is built from the folder and the ports declared above it, and members are destroyed in
// reverse, so both outlive it here.
struct Sessions : ::testing::Test
{
    // Declared first, so it exists before the state does and is destroyed last. Its lines are how
    // the tests learn that an engine's reader has finished.
    const velok::test::LogWatch log;
    velok::test::TempFolder temp;
    std::shared_ptr<test::FakePorts> ports = std::make_shared<test::FakePorts>();
    // The models folder lies inside the fresh temporary folder, so no model is installed unless a
    // test puts its files there.
    std::shared_ptr<VoiceState> state
        = load_voice_state((temp.path() + "/models").toStdString(), ports);

    // The translation service: every phrase comes back marked, after a short wait.
    velok::test::TranslationFake service { [](const std::string &body) {
        // The "RU:" mark lets a test derive the expected translation from the heard phrase. The 50
        // ms wait holds each request open long enough for a second one sent in parallel to show up
        // in most_at_once().
        const json asked = json::parse(body);
        return velok::test::TranslationFake::Answer { 200,
            json { { "translatedText", "RU:" + asked["text"].get<std::string>() } }.dump(),
            std::chrono::milliseconds(50) };
    } };

    void SetUp() override
    {
        ::setenv("ZARN_E2E", "1", 1);
        ::setenv("VELOK_VOICE_TEST", "", 1);
        ::setenv("ZARN_E2E_MIRELO_BASE", service.base().c_str(), 1);
        // Tests that need a shell engine call use_engine again before their start; the others run
        // the built program.
        use_engine(VELOK_VOICE_PROGRAM);
    }
    void TearDown() override
    {
        // Runs even when an ASSERT broke off the test body, so a session left behind is still
        // stopped. std::nullopt stops the session whatever its tab, and having none is fine. It
        // comes before the variables are cleared, while the environment is still the one the
        // session was started in.
        stop_voice_session(state, std::nullopt);
        ::unsetenv("VELOK_VOICE_BIN");
        ::unsetenv("ZARN_E2E");
        ::unsetenv("VELOK_VOICE_TEST");
        ::unsetenv("ZARN_E2E_MIRELO_BASE");
    }

    // Drives the voice_start coroutine to its end and returns its result. This is the way in that
    // reports an unreachable translation service as "offline"; tests with no interest in that call
    // start_voice_session directly.
    core::Result<json> start(std::optional<std::uint32_t> tab)
    {
        return wait_for_task(voice_start(state, tab, false, "main"));
    }

    // Affects the next start only: a running session keeps the child process it already has.
    // Several tests rely on this to swap engines between two starts.
    static void use_engine(const std::string &path)
    {
        ::setenv("VELOK_VOICE_BIN", path.c_str(), 1);
    }

    // A shell engine with this body.
    std::string shell_engine(const std::string &name, const std::string &body)
    {
        // The interpreter line and the comment are added here, so a body holds only the engine's
        // behaviour. They also make the file longer: a ten-byte file is passed over as an engine,
        // while the body "exit 3" gives 31 bytes in all.
        const QString path = temp.write(QString::fromStdString(name),
            QByteArray("#!/bin/sh\n# fake engine\n") + QByteArray::fromStdString(body));
        // Without the execute bit the file would not count as an engine, and the start would fail
        // with k_engine_missing.
        fs::permissions(path.toStdString(), fs::perms::owner_all);
        return path.toStdString();
    }

    // Waits for the reader of session `number`'s engine to be done: after it nothing of that
    // engine reaches the state or the ports.
    bool engine_read_out(std::uint64_t number, bool after_its_session = true)
    {
        // The log line has two forms. With " after its session" the engine ended once its session
        // had been stopped or replaced; without it, the engine ended while its session was still
        // the current one, as when it dies by itself. Callers pass false for the second case.
        const QString line = QStringLiteral("the voice engine of session %1 ended").arg(number);
        return log.wait_for(after_its_session ? line + QStringLiteral(" after its session") : line);
    }

    std::uint64_t current_number()
    {
        // The lock is held only until the return, so the number may be out of date at once if
        // another thread starts or stops a session. Session numbers begin at 1, which leaves 0
        // free to mean that there is none.
        auto slot = state->session.lock();
        return *slot ? (*slot)->number : 0;
    }
    std::string current_status()
    {
        // Gives the empty string when there is no session, so a comparison with "running" fails
        // instead of dereferencing an empty slot.
        auto slot = state->session.lock();
        return *slot ? (*slot)->status : std::string();
    }
    pid_t engine_pid()
    {
        // Has to be read before a stop: the stop empties the slot, and with it goes the way to the
        // child's pid. Without a session the result is -1.
        auto slot = state->session.lock();
        return *slot ? (*slot)->child->pid() : -1;
    }

    static std::string speech_samples()
    {
        // Opened as binary because the content is raw 32-bit float samples, which the tests cut up
        // by bytes.
        std::ifstream in(
            std::string(VELOK_VOICE_FIXTURES) + "/three-sentences.f32", std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), {});
    }
};

// The whole round trip: page audio goes into the queue and on to the engine, its "heard" phrases
// go to the translation service, the translations return to the engine, and the engine reports
// them as "translated". The test ends with an orderly stop.
TEST_F(Sessions, AudioReachesTheEngineAndItsPhrasesComeBack)
{
    // With no tab given the start takes the active one, which the answer below shows to be tab 1.
    auto started = start(std::nullopt);
    ASSERT_TRUE(started.ok()) << started.error();
    EXPECT_EQ(*started, json::parse(R"({"ok":true,"tab":1,"cloud":true})"));
    ASSERT_TRUE(ports->wait_for(
        [](auto &e) { return session_is(e, json::parse(R"({"tab":1,"status":"running"})")); }));
    // "ready" sets the status before its event goes out.
    ASSERT_TRUE(ports->wait_for([](auto &e) { return count_events(e, "ready") == 1; }));
    // One snapshot serves both searches, so the two positions can be compared. The waits above
    // guarantee that both events are in it.
    const auto events = ports->events();
    const auto running = std::find_if(events.begin(), events.end(), [](const Emitted &e) {
        // A "voice:session" event may also carry null, which has no "status" to look up, hence the
        // is_object check before it.
        return e.event == "voice:session" && e.payload["session"].is_object()
            && e.payload["session"]["status"] == "running";
    });
    const auto ready = std::find_if(events.begin(), events.end(), [](const Emitted &e) {
        return e.event == "voice:event" && e.payload["event"]["type"] == "ready";
    });
    EXPECT_LT(running - events.begin(), ready - events.begin());

    const std::string samples = speech_samples();
    // Makes sure the recording gives more than ten parts of 16000 bytes; a missing or empty file
    // would otherwise show up only as a timeout while waiting for phrases.
    ASSERT_GT(samples.size(), 16000u * 10);
    // Each part is 16000 bytes, that is 4000 floats of four bytes. The step has to stay a multiple
    // of four, because a body that ends inside a sample is refused. The last part may be shorter.
    for (std::size_t i = 0; i < samples.size(); i += 16000) {
        const std::string part = samples.substr(i, 16000);
        queue_page_audio(
            *state, "tab-1", json::binary(std::vector<std::uint8_t>(part.begin(), part.end())));
        std::this_thread::sleep_for(2ms);
    }
    ASSERT_TRUE(ports->wait_for([](auto &e) { return count_events(e, "heard") >= 2; }));
    // The heard phrases go to the service one at a time, in order, and their translations back
    // to the engine, which speaks and reports them.
    ASSERT_TRUE(ports->wait_for([](auto &e) { return count_events(e, "translated") >= 2; }));
    // The heard phrases are stored with the service's mark already in front, so that the two lists
    // can be compared directly.
    std::vector<std::string> heard, translated;
    for (const Emitted &e : ports->events()) {
        if (e.event != "voice:event")
            continue;
        const std::string type = e.payload["event"].value("type", "");
        if (type == "heard")
            heard.push_back("RU:" + e.payload["event"].value("text", ""));
        if (type == "translated")
            translated.push_back(e.payload["event"].value("text", ""));
    }
    // More than two translations may have arrived by now. The waits above guarantee at least two
    // of each kind, so resize only shortens here and heard.begin() + 2 stays within the list.
    translated.resize(2);
    EXPECT_EQ(translated, std::vector<std::string>(heard.begin(), heard.begin() + 2));
    const auto asked = service.bodies();
    ASSERT_GE(asked.size(), 2u);
    // The first request belongs to the first phrase heard, which together with the limit of one
    // request at a time shows that the phrases are sent in order.
    EXPECT_EQ("RU:" + json::parse(asked[0])["text"].get<std::string>(), heard[0]);
    EXPECT_EQ(json::parse(asked[0])["target_lang"], "ru");
    // Each answer takes 50 ms, so two phrases sent side by side would have overlapped and given 2
    // here.
    EXPECT_EQ(service.most_at_once(), 1);
    for (const Emitted &e : ports->events()) {
        if (e.event == "voice:event") {
            EXPECT_EQ(e.payload["tab"], 1);
        }
    }
    // The page start call went to the tab with the settings' mix.
    const auto calls = ports->page_calls();
    ASSERT_FALSE(calls.empty());
    // 0.8 and 1.0 come from the default settings, since this test sets none.
    EXPECT_EQ(calls.front(),
        (std::pair<std::uint32_t, std::string> {
            1, "window.__vkVoice && window.__vkVoice.start({\"duck\":0.8,\"volume\":1.0})" }));

    // Stop: the engine ends within its grace time, and its end reports nothing.
    const pid_t pid = engine_pid();
    // Number, pid and count of events are all taken before the stop, since the slot is empty
    // afterwards and the loop at the end needs to know where the new events begin.
    const auto stopped = current_number();
    const auto before = ports->events().size();
    stop_voice_session(state, std::nullopt);
    // Checked without a wait: the stop has told the panels before it returns, although the engine
    // itself may still be ending.
    EXPECT_TRUE(session_is(ports->events(), nullptr));
    const auto deadline = std::chrono::steady_clock::now() + 2500ms;
    // Signal 0 delivers nothing and only asks whether the process exists. A child that has ended
    // but has not been waited for still exists in this sense, so the loop also covers its being
    // reaped.
    while (::kill(pid, 0) == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(20ms);
    EXPECT_NE(::kill(pid, 0), 0) << "engine still running";
    // Only once the reader is done can no more events come from this engine. Without this wait the
    // loop below could look too early and miss a late one.
    ASSERT_TRUE(engine_read_out(stopped));
    const auto after = ports->events();
    // A "voice:session" event is expected among these, namely the null of the stop. A
    // "voice:event" would mean that an intended end was reported as a failure.
    for (std::size_t i = before; i < after.size(); ++i)
        EXPECT_NE(after[i].event, "voice:event") << after[i].payload.dump();
    EXPECT_EQ(ports->page_calls().back().second, k_page_voice_stop);
}

TEST_F(Sessions, AudioIsTakenOnlyFromTheSessionsTabWithinItsLimits)
{
    // A session without an engine: nothing takes the frames, so the queue shows every push.
    auto queue = std::make_shared<VoiceFrameQueue>();
    {
        // Only the queue, the tab and the number are filled in. The session is put straight into
        // the slot, so no start, child process or writer thread is involved.
        VoiceSession s;
        s.queue = queue;
        s.tab = 1;
        s.number = 1;
        state->session.lock()->emplace(std::move(s));
    }
    // The rows cover the label and the size. Audio must be non-empty, whole four-byte samples and
    // at most 1048576 bytes. 6 bytes are one and a half samples; 1048580 is a multiple of four and
    // fails by its size alone. The label "tab-+1" is accepted because its number reads as 1.
    const struct
    {
        const char *label;
        std::size_t bytes;
        bool taken;
    } cases[] = {
        { "ui", 16, false },
        { "tab-2", 16, false },
        { "popup-voice", 16, false },
        { "tab-1", 0, false },
        { "tab-1", 6, false },
        { "tab-1", 1048580, false },
        { "tab-1", 4, true },
        { "tab-+1", 1048576, true },
    };
    for (const auto &c : cases) {
        const std::size_t before = queue->frames.size();
        queue_page_audio(*state, c.label, json::binary(std::vector<std::uint8_t>(c.bytes)));
        if (c.taken) {
            ASSERT_FALSE(queue->frames.empty()) << c.label;
            // A frame is five bytes longer than its audio: 4 bytes queue as 9, and 1048576 as
            // 1048581.
            EXPECT_EQ(queue->frames.back().size(), c.bytes + 5) << c.label;
        } else {
            EXPECT_EQ(queue->frames.size(), before) << c.label << " " << c.bytes;
        }
    }
    const std::size_t frames = queue->frames.size();
    // A JSON body is no audio.
    queue_page_audio(*state, "tab-1", json::object());
    EXPECT_EQ(queue->frames.size(), frames);
    // Once the session is gone the same tab is ignored.
    state->session.lock()->reset();
    // Eight bytes from "tab-1" would be two valid samples, so only the missing session can be the
    // reason for the refusal.
    queue_page_audio(*state, "tab-1", json::binary(std::vector<std::uint8_t>(8)));
    EXPECT_EQ(queue->frames.size(), frames);
}

// Whether a restart happened is read from the session number: it stays the same when the running
// engine's configuration would come out equal, and grows when a new session was started.
TEST_F(Sessions, ASettingsChangeRestartsOnlyWhenTheConfigurationChanges)
{
    ASSERT_TRUE(start_voice_session(state, 2, false, "main").ok());
    const auto first = current_number();
    ASSERT_TRUE(ports->wait_for(
        [](auto &e) { return session_is(e, json::parse(R"({"tab":2,"status":"running"})")); }));

    VoiceSettings s;
    s.duck = 0.3; // the page mix only
    ports->set_settings(s);
    // The mix lives in the page script, so the change reaches tab 2 as a script call and the
    // engine is left alone.
    apply_voice_mix(state);
    EXPECT_EQ(current_number(), first);
    EXPECT_EQ(ports->page_calls().back(),
        (std::pair<std::uint32_t, std::string> { 2, page_voice_mix(0.3, 1.0) }));
    s.beam = 5; // local translation only
    ports->set_settings(s);
    // The beam has no part in the configuration while the service translates, so this call finds
    // nothing changed and returns with the same session.
    restart_voice_session(state);
    EXPECT_EQ(current_number(), first);

    // The mode does reach the engine's configuration; the maxSpeech of 15.0 checked at the end
    // belongs to it.
    s.mode = "ultra";
    ports->set_settings(s);
    restart_voice_session(state);
    const auto second = current_number();
    EXPECT_GT(second, first);
    // The old engine's end, after its stop, touches the new session in no way.
    ASSERT_TRUE(ports->wait_for(
        [](auto &e) { return session_is(e, json::parse(R"({"tab":2,"status":"running"})")); }));
    // Waits until the first engine has had its last chance to speak. Only then do the checks of
    // number, status and errors prove that its end left the second session alone.
    ASSERT_TRUE(engine_read_out(first));
    EXPECT_EQ(current_number(), second);
    EXPECT_EQ(current_status(), "running");
    EXPECT_EQ(count_events(ports->events(), "error"), 0u);
    EXPECT_EQ((*state->session.lock())->config["maxSpeech"], 15.0);
}

// The page script holds the audio capture of its tab. Moving to another tab must stop it on the
// old one before the new start, while on the same tab a stop in between would interrupt it
// needlessly.
TEST_F(Sessions, AStartOnAnotherTabStopsTheOldPageScriptAndOneOnTheSameTabKeepsIt)
{
    // This engine reads nothing and writes nothing, so every page call seen here comes from the
    // starts and not from engine output.
    use_engine(shell_engine("quiet", "sleep 30\n"));
    ASSERT_TRUE(start_voice_session(state, 1, false, "main").ok());
    // One expected script serves all rows, since the changed settings differ only in the mode and
    // not in the mix.
    const std::string page_start = page_voice_start(0.8, 1.0);
    VoiceSettings changed;
    changed.mode = "ultra";
    // The rows build on each other: `from` is the tab the previous row left the session on, going
    // from 1 to 2 and then staying on 2.
    const struct
    {
        const char *name;
        std::uint32_t from;
        std::uint32_t to;
        bool restart; // after a settings change, rather than a start
    } cases[] = {
        { "a start on another tab", 1, 2, false },
        { "a start on the same tab", 2, 2, false },
        { "a restart after a settings change", 2, 2, true },
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const auto replaced = current_number();
        const auto before = ports->page_calls().size();
        if (c.restart) {
            // The settings must differ from those of the running session, or the restart would do
            // nothing and the number would not grow.
            ports->set_settings(changed);
            restart_voice_session(state);
        } else {
            ASSERT_TRUE(start_voice_session(state, c.to, false, "main").ok());
        }
        ASSERT_GT(current_number(), replaced);
        auto calls = ports->page_calls();
        // Drops the calls of earlier rows, so the comparison covers exactly what this start or
        // restart sent.
        calls.erase(calls.begin(), calls.begin() + long(before));
        std::vector<std::pair<std::uint32_t, std::string>> expected;
        // The order counts as well: for the first row the list is the stop on tab 1, then the
        // start on tab 2. The other two rows expect the start alone.
        if (c.from != c.to)
            expected.emplace_back(c.from, k_page_voice_stop);
        expected.emplace_back(c.to, page_start);
        EXPECT_EQ(calls, expected);
    }
}

// Runs two engines, one that obeys and one that ignores everything, through both ways of ending a
// session: the ordinary stop, which returns while the engine is still ending, and the one at exit,
// which waits for it.
TEST_F(Sessions, AStoppedEngineHasItsGraceTimeAndIsKilledAfterIt)
{
    // Written to a file and printed by cat, because the frame may hold bytes that a shell script
    // cannot carry as text.
    const QByteArray tick = QByteArray::fromStdString(engine_frame('E', R"({"type":"tick"})"));
    // The first engine ends when its input is closed. The second never reads its input and ignores
    // TERM and HUP, and the cat and sleep it runs inherit that, so only a signal that cannot be
    // ignored ends it.
    const struct
    {
        const char *name;
        std::string body;
        bool ends_by_itself;
    } engines[] = {
        { "ends at the end of its input", "cat > /dev/null\n", true },
        { "writes on, heeding neither its stop, its input's end nor SIGTERM",
            "trap '' TERM HUP\nwhile :; do cat '" + temp.write("tick.bin", tick).toStdString()
                + "'; sleep 0.01; done\n",
            false },
    };
    for (const auto &e : engines) {
        for (const bool at_exit : { false, true }) {
            SCOPED_TRACE(std::string(e.name) + (at_exit ? ", at exit" : ", on a stop"));
            use_engine(shell_engine("engine", e.body));
            ASSERT_TRUE(start_voice_session(state, 1, false, "main").ok());
            const auto number = current_number();
            const pid_t pid = engine_pid();
            // A tick proves that the shell has passed its trap line. A stop before that could meet
            // a shell that still dies of SIGTERM, and the test would see the engine end too soon.
            if (!e.ends_by_itself) {
                ASSERT_TRUE(
                    ports->wait_for([](auto &all) { return count_events(all, "tick") > 0; }));
            }
            // Taken before the stop is called, so that `took` includes the time the call at exit
            // spends waiting.
            const auto stopped = std::chrono::steady_clock::now();
            if (at_exit) {
                end_voice_session_at_exit(state);
                // Returned once the engine and its reader are gone.
                EXPECT_NE(::kill(pid, 0), 0) << "engine still running";
                // Counted, not waited for: the line must already be in the log when the call
                // returns, and exactly once.
                EXPECT_EQ(log.count(QStringLiteral("the voice engine of session %1 ended after its "
                                                   "session")
                                        .arg(number)),
                    1);
                // exchange also puts the flag back, so the second engine's round at exit does not
                // pass on the value left by the first.
                EXPECT_TRUE(ports->closed.exchange(false));
            } else {
                stop_voice_session(state, std::nullopt);
                // The limit lies well past the grace time, so that an engine which was not killed
                // fails the check below instead of hanging the test.
                while (::kill(pid, 0) == 0
                    && std::chrono::steady_clock::now() - stopped < k_engine_grace + 5s)
                    std::this_thread::sleep_for(10ms);
                EXPECT_NE(::kill(pid, 0), 0) << "engine still running";
                ASSERT_TRUE(engine_read_out(number));
            }
            const auto took = std::chrono::steady_clock::now() - stopped;
            // An obedient engine must not be kept for the full grace time, and a stubborn one must
            // not be killed before it. The two seconds on top allow for the kill, the reaping and
            // the reader's end.
            if (e.ends_by_itself) {
                EXPECT_LT(took, k_engine_grace);
            } else {
                EXPECT_GE(took, k_engine_grace);
                EXPECT_LT(took, k_engine_grace + 2s);
            }
        }
    }
}

// An engine may fail by ending, by breaking the framing or by saying so itself. Each way must give
// one fatal error and an empty slot, even where the report is followed by the engine's end, which
// could be reported a second time.
TEST_F(Sessions, AnEngineThatDiesOrWritesGarbageIsReportedOnceAndLeavesNoSession)
{
    const struct
    {
        const char *name;
        std::string body;
    } engines[] = {
        { "dies", "exit 3\n" },
        { "garbage", "printf 'garbage garbage garbage garbage'\nsleep 5\n" },
        { "reports",
            "cat '"
                + temp.write("fatal.bin",
                          QByteArray::fromStdString(engine_frame('E',
                              R"({"fatal":true,"message":"speech recognition model is missing: x","type":"error"})")))
                      .toStdString()
                + "'\n" },
    };
    for (const auto &e : engines) {
        use_engine(shell_engine(e.name, e.body));
        // The ports keep the events of all rounds. This count marks where the present engine's
        // events begin.
        const auto seen = ports->events().size();
        ASSERT_TRUE(start_voice_session(state, 1, false, "main").ok()) << e.name;
        // Not read from the slot: an engine that ends at once may have emptied it already.
        const std::uint64_t started = state->session_counter;
        ASSERT_TRUE(ports->wait_for([&](auto &all) {
            return all.size() > seen && session_is(all, nullptr) && count_events(all, "error") > 0;
        })) << e.name;
        // Passes false because here the engine's failure ends the session, not a stop before it. A
        // second report would have to come before the reader is done, so the count below is final.
        ASSERT_TRUE(engine_read_out(started, false)) << e.name;
        auto all = ports->events();
        all.erase(all.begin(), all.begin() + long(seen));
        EXPECT_EQ(count_events(all, "error"), 1u) << e.name;
        EXPECT_FALSE(state->session.lock()->has_value()) << e.name;
        for (const Emitted &x : all) {
            if (x.event == "voice:event") {
                EXPECT_EQ(x.payload["event"]["fatal"], true) << e.name;
            }
        }
        // An engine that gave no reason gets the general message. The one that reported a fatal
        // error is left out, since its own words are what the panel should show.
        if (std::string(e.name) != "reports") {
            const auto message = std::find_if(
                all.begin(), all.end(), [](const Emitted &x) { return x.event == "voice:event"; });
            EXPECT_EQ(message->payload["event"]["message"], std::string(k_engine_ended)) << e.name;
        }
    }
}

// The report must be judged by the session the engine belongs to. Both sessions are on tab 1, so
// the tab cannot tell them apart, but the session number can.
TEST_F(Sessions, AnOldEnginesLateReportNeverMarksTheNewSession)
{
    // The delay of 0.4 seconds leaves time for the second start to replace this session before the
    // fatal frame is written. The script does not read its input, so its closing does not cut the
    // wait short.
    use_engine(shell_engine("late",
        "sleep 0.4\ncat '"
            + temp.write("late.bin",
                      QByteArray::fromStdString(
                          engine_frame('E', R"({"fatal":true,"message":"late","type":"error"})")))
                  .toStdString()
            + "'\nsleep 5\n"));
    ASSERT_TRUE(start_voice_session(state, 1, false, "main").ok());
    const auto first = current_number();
    // A new session replaces it before it speaks.
    use_engine(VELOK_VOICE_PROGRAM);
    ASSERT_TRUE(start_voice_session(state, 1, false, "main").ok());
    const auto second = current_number();
    ASSERT_TRUE(ports->wait_for(
        [](auto &e) { return session_is(e, json::parse(R"({"tab":1,"status":"running"})")); }));
    // Past the old engine's report.
    ASSERT_TRUE(engine_read_out(first));
    EXPECT_EQ(current_number(), second);
    EXPECT_EQ(current_status(), "running");
    EXPECT_EQ(count_events(ports->events(), "error"), 0u);
}

TEST_F(Sessions, ConcurrentStartsLeaveOneSession)
{
    // Two tabs, each asked for twice, so both a change of tab and a start on the same tab take
    // part in the race.
    std::vector<std::thread> starts;
    std::atomic<int> ok { 0 };
    for (std::uint32_t tab : { 1u, 2u, 1u, 2u })
        starts.emplace_back(
            [&, tab] { ok += start_voice_session(state, tab, false, "main").ok(); });
    for (auto &t : starts)
        t.join();
    // Being replaced a moment later does not make a start fail: each of the four reports success.
    EXPECT_EQ(ok.load(), 4);
    // Every start took a number of its own, 1 to 4, and the slot holds the last. The engines of
    // the other three must therefore all end after their sessions.
    EXPECT_EQ(current_number(), 4u);
    for (std::uint64_t replaced : { 1u, 2u, 3u })
        ASSERT_TRUE(engine_read_out(replaced)) << replaced;
    // The replaced engines ended quietly; the last one still runs.
    EXPECT_EQ(current_number(), 4u);
    EXPECT_EQ(count_events(ports->events(), "error"), 0u);
}

// Each refusal here is decided before the running session is touched. The number is compared at
// the end, after all of them.
TEST_F(Sessions, StartFailuresKeepTheRunningSession)
{
    ASSERT_TRUE(start_voice_session(state, 1, false, "main").ok());
    const auto number = current_number();
    EXPECT_EQ(start_voice_session(state, 7, false, "main").error(), "Tab 7 not found");
    ports->active.reset();
    EXPECT_EQ(start_voice_session(state, std::nullopt, false, "main").error(), "No active tab");
    // The file is recognised by how it begins, as the text after the marker shows.
    const QString placeholder = temp.write("placeholder", "VELOK-VOICE-MISSING and more");
    use_engine(placeholder.toStdString());
    EXPECT_EQ(start_voice_session(state, 1, false, "main").error(), k_engine_missing);
    // A program that may not be run is no engine: found wanting before the session is stopped.
    const QString unrunnable = temp.write("unrunnable", "#!/bin/sh\nsleep 30\n");
    fs::permissions(unrunnable.toStdString(), fs::perms::owner_read | fs::perms::owner_write);
    use_engine(unrunnable.toStdString());
    EXPECT_EQ(start_voice_session(state, 1, false, "main").error(), k_engine_missing);
    // A translation service whose address answers nothing: the start says the network is off.
    ::setenv("ZARN_E2E_MIRELO_BASE", "http://127.0.0.1:1", 1);
    // Being offline is an answer with "ok" false and not an error, hence the dereference. The
    // engine set at this point is still the one that may not be run, so the service is asked
    // before the engine is looked for.
    EXPECT_EQ(*start(1), json::parse(R"({"ok":false,"offline":true})"));
    // Outside the test mode the models are needed.
    ::unsetenv("VELOK_VOICE_TEST");
    use_engine(VELOK_VOICE_PROGRAM);
    // Missing models are no error either: the result holds a list of what to download. The
    // temporary models folder is empty, so the recognition model of the default mode leads it.
    auto missing = start_voice_session(state, 1, false, "main");
    ASSERT_TRUE(missing.ok());
    EXPECT_EQ((*missing)["ok"], false);
    EXPECT_EQ((*missing)["missing"][0]["id"], "whisper-base");
    EXPECT_EQ(current_number(), number);
}

// The voice events of the tab as they went out, oldest first.
std::vector<json> voice_events(const std::vector<Emitted> &events)
{
    // Keeps payloads that are no objects too, unlike count_events, so a test can compare
    // everything that was sent.
    std::vector<json> out;
    for (const Emitted &e : events)
        if (e.event == "voice:event")
            out.push_back(e.payload["event"]);
    return out;
}

// Ports that run a step of the test once, at the first "voice:session" event after being armed:
// a start emits one between stopping the old session and storing its own.
class SteppedPorts : public test::FakePorts
{
public:
    void emit_voice(std::string_view event, const json &payload) override
    {
        // The event is recorded first, so the events the step causes come after it in the list, as
        // they would from another caller.
        FakePorts::emit_voice(event, payload);
        std::function<void()> step;
        {
            std::lock_guard g(m_step_mutex);
            if (event == "voice:session")
                step = std::exchange(m_step, nullptr);
        }
        // Runs after the lock is released: the step comes back into this method on the same
        // thread, and locking a std::mutex twice would hang or worse.
        if (step)
            step();
    }
    void arm(std::function<void()> step)
    {
        std::lock_guard g(m_step_mutex);
        m_step = std::move(step);
    }

private:
    std::mutex m_step_mutex;
    std::function<void()> m_step;
};

// While a start swaps sessions the slot is empty, so a stop at that moment finds nothing to end.
// The start has to notice it afterwards and give up its own new session.
TEST_F(Sessions, AStopOrATabCloseWhileAStartSwapsSessionsEndsTheNewOne)
{
    auto stepped = std::make_shared<SteppedPorts>();
    // Replaced before the first start, so both sessions of every row report to the stepped ports.
    state->ports = stepped;
    use_engine(shell_engine("quiet", "sleep 30\n"));
    const struct
    {
        const char *name;
        std::function<void()> step;
        std::uint32_t tab; // of the new start
    } cases[] = {
        { "a stop", [&] { stop_voice_session(state, std::nullopt); }, 2 },
        { "the close of the new session's tab",
            [&] {
                // The tab goes from the list before the session is told, which is the state of a
                // tab that has been closed.
                stepped->tabs.erase(2);
                stop_voice_session_on_tab(state, 2);
            },
            2 },
        { "a stop of a start on the same tab", [&] { stop_voice_session(state, std::nullopt); },
            1 },
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The second row removes tab 2, so the tabs are set again for each row.
        stepped->tabs = { 1, 2 };
        ASSERT_TRUE(start_voice_session(state, 1, false, "main").ok());
        const auto old = current_number();
        // Armed only after the first start, whose own "voice:session" events would otherwise use
        // up the step.
        stepped->arm(c.step);
        // A start that was stopped on its way still returns a value and not an error; what became
        // of it shows in the empty slot and the log.
        const auto started = start_voice_session(state, c.tab, false, "main");
        ASSERT_TRUE(started) << started.error();
        // Nothing is left running: no session, no engine, no page script.
        EXPECT_FALSE(state->session.lock()->has_value());
        EXPECT_TRUE(session_is(stepped->events(), nullptr));
        // The new session had taken its number before it was given up, and numbers rise by one, so
        // it is the old one plus 1.
        ASSERT_TRUE(log.wait_for(
            QStringLiteral("the voice session %1 was stopped while it started").arg(old + 1)));
        ASSERT_TRUE(engine_read_out(old));
        const auto calls = stepped->page_calls();
        // Only the newest script sent to a tab tells whether its page is still capturing. The
        // empty string means that none was sent.
        const auto last_to = [&](std::uint32_t tab) {
            for (auto it = calls.rbegin(); it != calls.rend(); ++it)
                if (it->first == tab)
                    return it->second;
            return std::string();
        };
        EXPECT_EQ(last_to(1), k_page_voice_stop);
        // Tab 2 may never have been started, or have been started and then stopped; both leave it
        // quiet. A closed tab has no page left to ask about.
        if (stepped->tabs.count(2)) {
            EXPECT_TRUE(last_to(2).empty() || last_to(2) == k_page_voice_stop) << last_to(2);
        }
    }
}

// A failure after the swap has begun differs from the refusals above: the old session is already
// gone, so everything belonging to it has to be cleaned up.
TEST_F(Sessions, AFailedStartOnTheSessionsTabStopsThePageScript)
{
    // The old session's page script was kept for the new one, which never came.
    use_engine(shell_engine("quiet", "sleep 30\n"));
    ASSERT_TRUE(start_voice_session(state, 1, false, "main").ok());
    // Long enough and executable, so it is picked as an engine, but the system cannot execute it.
    // The start therefore fails only after the old session was stopped.
    const QString garbage
        = temp.write("not-a-program", "neither a script nor a program, at length");
    fs::permissions(garbage.toStdString(), fs::perms::owner_all);
    use_engine(garbage.toStdString());
    VoiceSettings changed;
    // Without a changed mode the restart would keep the running session and never launch the new
    // program.
    changed.mode = "ultra";
    ports->set_settings(changed);
    restart_voice_session(state);
    EXPECT_FALSE(state->session.lock()->has_value());
    EXPECT_TRUE(session_is(ports->events(), nullptr));
    EXPECT_EQ(ports->page_calls().back(),
        (std::pair<std::uint32_t, std::string> { 1, k_page_voice_stop }));
    // A restart has no caller waiting for its result, so the reason goes to the panels as a fatal
    // event that names the program.
    const auto events = voice_events(ports->events());
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back()["fatal"], true);
    EXPECT_NE(
        events.back()["message"].get<std::string>().find("not-a-program: "), std::string::npos)
        << events.back().dump();
}

TEST_F(Sessions, TheReaderTakesEachFrameForWhatItIs)
{
    // The rate is four bytes, lowest first: 0x22 + 0x56 * 256 = 34 + 22016 = 22050. The length is
    // given because the zero bytes would end a plain literal.
    const std::string rate("\x22\x56\0\0", 4); // 22050
    // All frames go out in one piece and are read in order, so once "last" has been seen, every
    // frame before it has been dealt with. The frame of kind 'X' must be skipped by its length
    // without losing its place.
    const std::string frames = engine_frame('E', "not json") + engine_frame('E', "5")
        + engine_frame('E', R"({"message":"soft","type":"error"})")
        + engine_frame('E', R"({"fatal":"true","message":"as text","type":"error"})")
        + engine_frame('X', "a kind of no meaning") + engine_frame('S', rate)
        + engine_frame('S', rate + std::string("\x01\x02", 2))
        + engine_frame('E', R"({"type":"last"})");
    const std::string file
        = temp.write("frames.bin", QByteArray::fromStdString(frames)).toStdString();
    const std::string path_file = (temp.path() + "/engine-path").toStdString();
    // The search path is written before the frames, so the file is complete when "last" arrives.
    // The sleep keeps the engine alive: its end would add an error to the events compared below.
    const std::string engine = shell_engine(
        "frames", "echo \"$PATH\" > '" + path_file + "'\ncat '" + file + "'\nsleep 5\n");
    use_engine(engine);
    ASSERT_TRUE(start_voice_session(state, 1, false, "main").ok());
    ASSERT_TRUE(ports->wait_for([](auto &e) { return count_events(e, "last") == 1; }));
    // Not JSON: dropped; any other value goes out as it came; an error is fatal only when it
    // says so with true.
    EXPECT_EQ(json(voice_events(ports->events())),
        json::parse(R"([5,{"message":"soft","type":"error"},)"
                    R"({"fatal":"true","message":"as text","type":"error"},{"type":"last"}])"));
    for (const Emitted &e : ports->events())
        if (e.event == "voice:event") {
            EXPECT_EQ(e.payload["tab"], 1);
        }
    // No "ready" came, so the session is still loading. That it exists at all shows that neither
    // the soft error nor the one with "fatal" as text ended it.
    EXPECT_EQ(current_status(), "loading");
    // Speech of a rate and no sample still plays (nothing); a bare rate is no speech.
    std::vector<std::string> plays;
    // The page calls also hold the start script, so only the play calls are kept.
    for (const auto &[tab, script] : ports->page_calls())
        if (script.find(".play(") != std::string::npos)
            plays.push_back(std::to_string(tab) + " " + script);
    // Two 'S' frames were sent and one call came out: the rate with two more bytes plays an empty
    // string, and the bare rate gives no call.
    EXPECT_EQ(plays,
        std::vector<std::string> { "1 window.__vkVoice && window.__vkVoice.play('', 22050)" });
    // The engine's own folder leads its search path.
    std::ifstream in(path_file);
    std::string path;
    std::getline(in, path);
    // rfind with position 0 matches only at the start, so the folder must be the first entry and
    // not just somewhere in the path.
    EXPECT_EQ(path.rfind(fs::path(engine).parent_path().string() + ":", 0), 0u) << path;
}

TEST_F(Sessions, LocalTranslationNeedsItsModelAndAsksNoService)
{
    // With no session a stop still tells the panels.
    stop_voice_session(state, std::nullopt);
    EXPECT_TRUE(session_is(ports->events(), nullptr));

    // A service whose address answers nothing: a start that asked it would say "offline".
    ::setenv("ZARN_E2E_MIRELO_BASE", "http://127.0.0.1:1", 1);
    ::unsetenv("VELOK_VOICE_TEST");
    // An engine whose check says that its translation module opens.
    use_engine(shell_engine("quiet", "sleep 5\n"));
    // The check is written into the folder that holds the shell engine, where it is looked for.
    // Its exit status 0 says that the module opens.
    fs::permissions(
        temp.write(QString::fromLatin1(k_translation_check), "#!/bin/sh\nexit 0\n").toStdString(),
        fs::perms::owner_all);
    // Translation happens on the computer if the start asks for it or the setting is anything but
    // exactly "cloud". Only the last row uses the service, and so only that one can come back
    // offline.
    const struct
    {
        const char *translator;
        bool local;
        bool translates_here;
    } cases[] = {
        { "cloud", true, true },
        { "Cloud", false, true }, // only "cloud" itself is the service
        { "local", false, true },
        { "cloud", false, false },
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.translator) + (c.local ? " local" : ""));
        VoiceSettings s;
        s.translator = c.translator;
        ports->set_settings(s);
        const auto result = wait_for_task(voice_start(state, 1, c.local, "main"));
        ASSERT_TRUE(result) << result.error();
        if (!c.translates_here) {
            EXPECT_EQ(*result, json::parse(R"({"ok":false,"offline":true})"));
            continue;
        }
        // The models folder is empty, so a start that translates here stops at the missing list,
        // which must name a translation model.
        ASSERT_TRUE(result->contains("missing")) << result->dump();
        std::vector<std::string> kinds;
        for (const json &row : (*result)["missing"])
            kinds.push_back(row["kind"]);
        EXPECT_NE(std::find(kinds.begin(), kinds.end(), "mt"), kinds.end()) << result->dump();
    }

    // In the test mode the session starts translating itself: no translator, an "mt" object.
    ::setenv("VELOK_VOICE_TEST", "", 1);
    ports->set_settings({});
    // The start asks for local translation while the settings are the defaults, so the argument
    // alone decides. The dead service address is still set and does not matter.
    const auto started = wait_for_task(voice_start(state, 1, true, "main"));
    ASSERT_TRUE(started) << started.error();
    EXPECT_EQ(*started, json::parse(R"({"ok":true,"tab":1,"cloud":false})"));
    // Held to the end of the test and released before TearDown, whose stop needs the same lock.
    auto slot = state->session.lock();
    ASSERT_TRUE(slot->has_value());
    EXPECT_FALSE((*slot)->cloud_input);
    EXPECT_TRUE((*slot)->local);
    EXPECT_EQ((*slot)->config["mt"]["kind"], "m2m100");
}

// What a panel and a start see of translating on the computer with the engine set up now: no
// translation model asked for or offered for download, and a start that would translate on the
// computer refused with the engine's reason, which starts with `reason`.
void expect_no_local_translation(const std::shared_ptr<VoiceState> &state,
    const std::shared_ptr<test::FakePorts> &ports, const std::string &reason)
{
    // Asks for local translation both by the setting and by the start's argument. Expects the test
    // mode to be off when called, and leaves it off.
    for (const auto &[translator, local] :
        std::vector<std::pair<std::string, bool>> { { "local", false }, { "cloud", true } }) {
        SCOPED_TRACE(translator + (local ? " local" : ""));
        VoiceSettings s;
        s.translator = translator;
        ports->set_settings(s);
        const json v = voice_state_json(*state, { 8, 4 }, local_translation_available());
        EXPECT_EQ(v["localTranslation"], false);
        EXPECT_EQ(v["localTranslationError"].get<std::string>().rfind(reason, 0), 0u)
            << v["localTranslationError"];
        // The engine itself is fine; only its translation on the computer is not to be had.
        EXPECT_EQ(v["engine"], true);
        for (const json &row : v["missing"])
            EXPECT_NE(row["kind"], "mt") << v["missing"].dump();
        // The refusal is an error carrying the reason, not a missing list: downloading a model
        // would not help.
        const auto result = wait_for_task(voice_start(state, 1, local, "main"));
        ASSERT_FALSE(result) << result->dump();
        EXPECT_EQ(result.error(),
            core::fill_placeholders(k_local_translation_unavailable,
                { v["localTranslationError"].get<std::string>() }));
        // Even in the test mode, which skips the missing models.
        ::setenv("VELOK_VOICE_TEST", "", 1);
        EXPECT_EQ(start_voice_session(state, 1, local, "main").error(), result.error());
        ::unsetenv("VELOK_VOICE_TEST");
        // Scoped to the loop body, so the lock is free again before the next round starts a
        // session.
        auto slot = state->session.lock();
        EXPECT_FALSE(slot->has_value());
    }
    EXPECT_TRUE(state->downloads.lock()->empty());
}

// Translating on the computer is what the engine's check says of the module beside it, not the
// module's file: nothing asks for a translation model where the module does not open.
TEST_F(Sessions, AnEngineWhoseModuleDoesNotOpenIsNeverAskedForLocalTranslation)
{
    // A folder of its own, because the check looks for the module beside itself and each row
    // decides what lies there.
    velok::test::TempFolder bare;
    const QString engine = bare.write("velok-voice", "#!/bin/sh\n# fake engine\nsleep 5\n");
    fs::permissions(engine.toStdString(), fs::perms::owner_all);
    const fs::path folder = bare.path().toStdString();
    // The real check this time and not a stub, so the reasons compared below are the ones it
    // gives.
    fs::copy_file(VELOK_TRANSLATION_CHECK, folder / k_translation_check);
    use_engine(engine.toStdString());
    ::unsetenv("VELOK_VOICE_TEST");
    const fs::path module = folder / "velok-voice-mt.so";
    const struct
    {
        const char *what;
        std::string content; // of the module's file; none: no file
        std::string reason;
    } cases[] = {
        { "no module", "",
            "local translation is not available in this build (CTranslate2 was not found)" },
        { "a module that is no library", "not a library", "cannot open " + module.string() + ": " },
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // The unnamed stream is closed at the end of the statement, so the content is on disk
        // before the check tries to open it.
        if (!c.content.empty())
            std::ofstream(module) << c.content;
        expect_no_local_translation(state, ports, c.reason);
    }
    // No check beside the engine: nothing says that it can.
    fs::remove(folder / k_translation_check);
    expect_no_local_translation(
        state, ports, (folder / k_translation_check).string() + " is missing");

#ifdef VELOK_TRANSLATION_MODULE
    // The built module beside the engine, with its check: the engine translates on the computer.
    fs::copy_file(VELOK_TRANSLATION_CHECK, folder / k_translation_check);
    // Overwrites, since the file that is no library is still there from the last row.
    fs::copy_file(VELOK_TRANSLATION_MODULE, module, fs::copy_options::overwrite_existing);
    VoiceSettings s;
    s.translator = "local";
    ports->set_settings(s);
    const json v = voice_state_json(*state, { 8, 4 }, local_translation_available());
    EXPECT_EQ(v["localTranslation"], true) << v["localTranslationError"];
    EXPECT_TRUE(v["localTranslationError"].is_null());
    EXPECT_TRUE(std::any_of(v["missing"].begin(), v["missing"].end(), [](const json &row) {
        return row["kind"] == "mt";
    })) << v["missing"].dump();
    // With the module open the refusal is gone, and the same start now gets as far as the missing
    // models.
    const auto result = wait_for_task(voice_start(state, 1, false, "main"));
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ((*result)["ok"], false);
#endif
}

#ifdef VELOK_TRANSLATION_MODULE
// The built module beside the engine while the CTranslate2 library it links has gone from its
// folder: hidden, for the check alone, under an empty file system in a mount namespace of its
// own (which needs root).
TEST_F(Sessions, AModuleWhoseLibraryHasGoneIsNoLocalTranslation)
{
    // Tries out a namespace first, since a machine or user without the right to make one would
    // fail for a reason that has nothing to do with the library.
    if (std::system("unshare -m true >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "this machine gives no mount namespace to hide the library's folder in";
    const fs::path library_folder = fs::path(VELOK_CTRANSLATE2_LIBRARY).parent_path();
    // The check with the module where it looks for it, beside itself.
    velok::test::TempFolder inner;
    // The real check and its module get a folder apart from the engine's, because the engine's
    // folder needs the check's name for the wrapper below.
    const fs::path real_check = fs::path(inner.path().toStdString()) / k_translation_check;
    fs::copy_file(VELOK_TRANSLATION_CHECK, real_check);
    fs::copy_file(VELOK_TRANSLATION_MODULE, real_check.parent_path() / "velok-voice-mt.so");
    // The engine's folder: the module too, and in place of the check a program that runs it with
    // the library's folder hidden.
    velok::test::TempFolder bare;
    const fs::path folder = bare.path().toStdString();
    const QString engine = bare.write("velok-voice", "#!/bin/sh\n# fake engine\nsleep 5\n");
    fs::permissions(engine.toStdString(), fs::perms::owner_all);
    fs::copy_file(VELOK_TRANSLATION_MODULE, folder / "velok-voice-mt.so");
    // With sh -c the first word after the script is $0 and the next $1: here the library's folder,
    // covered by an empty file system, and the real check. Each exec replaces the shell, so the
    // check's output and exit status come back as the wrapper's own. The mount exists only inside
    // the new namespace.
    const QString hiding = bare.write(QString::fromLatin1(k_translation_check),
        QByteArray::fromStdString("#!/bin/sh\nexec unshare -m sh -c 'mount -t tmpfs none \"$0\" && "
                                  "exec \"$1\"' '"
            + library_folder.string() + "' '" + real_check.string() + "'\n"));
    fs::permissions(hiding.toStdString(), fs::perms::owner_all);
    use_engine(engine.toStdString());
    ::unsetenv("VELOK_VOICE_TEST");
    // The message names the module in the inner folder, since the real check runs from there and
    // looks beside itself.
    expect_no_local_translation(state, ports,
        "cannot open " + (real_check.parent_path() / "velok-voice-mt.so").string() + ": ");
    VoiceSettings s;
    s.translator = "local";
    ports->set_settings(s);
    const json v = voice_state_json(*state, { 8, 4 }, local_translation_available());
    // The module's file is present and whole, so the reason has to be the loader's own words about
    // the library it could not find.
    EXPECT_NE(v["localTranslationError"].get<std::string>().find(
                  "libctranslate2.so.4: cannot open shared object file"),
        std::string::npos)
        << v["localTranslationError"];
}
#endif

// A settings change to a mode without its model must not cost the user the running session. It
// takes effect when the download completes.
TEST_F(Sessions, AModeWhoseModelsAreMissingWaitsForTheirDownload)
{
    // Outside the test mode, with the recognition model of "fast" on disk and no speech.
    ::unsetenv("VELOK_VOICE_TEST");
    use_engine(shell_engine("quiet", "sleep 30\n"));
    VoiceSettings s;
    // Without speech no voice model is needed, which leaves the recognition model as the only one
    // to provide.
    s.speak = false;
    ports->set_settings(s);
    for (const ModelFile &f : find_asr_model("whisper-base")->files) {
        const fs::path p = model_dir(state->models, "asr", "whisper-base") / f.path;
        fs::create_directories(p.parent_path());
        // One letter is enough, since the start looks for the files and the shell engine never
        // loads them.
        std::ofstream(p) << "x";
    }
    ASSERT_TRUE(start_voice_session(state, 2, false, "main").ok());
    const auto first = current_number();
    ASSERT_NE(first, 0u);

    // "ultra" needs a recognition model that is not there: the session runs on unchanged.
    s.mode = "ultra";
    ports->set_settings(s);
    restart_voice_session(state);
    EXPECT_EQ(current_number(), first);

    // Its download ends the wait: the session starts again on its tab with the new model.
    velok::test::ModelHubFake hub;
    ::setenv("VELOK_MODEL_HUB_URL", hub.base().constData(), 1);
    const VoiceModel &turbo = *find_asr_model("whisper-turbo");
    for (const ModelFile &f : turbo.files)
        hub.add(QByteArray::fromStdString(f.repo), QByteArray::fromStdString(f.path),
            { "model " + QByteArray::fromStdString(f.path) });
    const auto downloaded = QCoro::waitFor(download_voice_model(state, "asr", "whisper-turbo"));
    ::unsetenv("VELOK_MODEL_HUB_URL");
    ASSERT_TRUE(downloaded) << downloaded.error();
    // Checked right after the download returns: the restart is part of finishing it and needs no
    // further call.
    EXPECT_GT(current_number(), first);
    auto slot = state->session.lock();
    ASSERT_TRUE(slot->has_value());
    EXPECT_EQ((*slot)->tab, 2u);
    EXPECT_EQ((*slot)->config["asr"]["encoder"],
        (model_dir(state->models, "asr", "whisper-turbo") / "turbo-encoder.int8.onnx").string());
}

// Losing one phrase's translation is no reason to end the session, and a service that stays down
// should not fill the panel with the same message.
TEST_F(Sessions, FailuresOfTheServiceAreShownOnceAndTheSessionGoesOn)
{
    // An answer of 503 is still an answer, so the start does not call the service offline and the
    // failure appears only with the first phrase.
    velok::test::TranslationFake failing { [](const std::string &) {
        return velok::test::TranslationFake::Answer { 503, R"({"detail":"busy"})" };
    } };
    ::setenv("ZARN_E2E_MIRELO_BASE", failing.base().c_str(), 1);
    auto started = start(1);
    ASSERT_TRUE(started.ok()) << started.error();
    ASSERT_TRUE(ports->wait_for(
        [](auto &e) { return session_is(e, json::parse(R"({"tab":1,"status":"running"})")); }));
    const auto number = current_number();
    const std::string samples = speech_samples();
    for (std::size_t i = 0; i < samples.size(); i += 16000) {
        const std::string part = samples.substr(i, 16000);
        queue_page_audio(
            *state, "tab-1", json::binary(std::vector<std::uint8_t>(part.begin(), part.end())));
        std::this_thread::sleep_for(2ms);
    }
    // Every heard phrase goes to the service; its failure is shown once, as no fatal error.
    ASSERT_TRUE(ports->wait_for([](auto &e) { return count_events(e, "heard") >= 2; }));
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    // "heard" may go out before the phrase's request has reached the service, so the requests are
    // waited for separately.
    while (failing.bodies().size() < 2 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(20ms);
    ASSERT_GE(failing.bodies().size(), 2u);
    // The session has decided on the second failure as well: shown or kept back.
    ASSERT_TRUE(log.wait_for(QStringLiteral("a failure of the translation service for tab 1"), 2));
    const auto events = ports->events();
    ASSERT_EQ(count_events(events, "error"), 1u);
    for (const json &e : voice_events(events))
        if (e.is_object() && e.value("type", "") == "error") {
            // Compared as text, so the order of the keys counts and there can be no "fatal" among
            // them. The message joins the service's detail "busy" with its status 503.
            EXPECT_EQ(e.dump(), R"x({"type":"error","message":"Сервис перевода: busy (503)"})x");
        }
    EXPECT_EQ(current_number(), number);
    EXPECT_EQ(current_status(), "running");
    EXPECT_TRUE(session_is(events, json::parse(R"({"tab":1,"status":"running"})")));
}

TEST(EnginePipes, PickingTheProgram)
{
    velok::test::TempFolder temp;
    const auto dir = temp.path().toStdString();
    fs::create_directories(dir + "/folder");
    temp.write("short", "0123456789");
    temp.write("placeholder", "VELOK-VOICE-MISSING, built later");
    temp.write("unrunnable", "an engine program of some length, not to be run");
    fs::permissions(dir + "/unrunnable", fs::perms::owner_read | fs::perms::owner_write);
    temp.write("engine", "an engine program of some length");
    fs::permissions(dir + "/engine", fs::perms::owner_all);
    // The candidates are tried in order, and each before the last fails for a reason of its own:
    // absent, a folder, only ten bytes long, the placeholder, not executable.
    EXPECT_EQ(pick_voice_engine({ dir + "/none", dir + "/folder", dir + "/short",
                  dir + "/placeholder", dir + "/unrunnable", dir + "/engine" }),
        fs::path(dir + "/engine"));
    // With no fit candidate the answer is empty; it does not fall back on the least bad one.
    EXPECT_EQ(pick_voice_engine({ dir + "/short" }), std::nullopt);
    EXPECT_EQ(pick_voice_engine({ dir + "/unrunnable" }), std::nullopt);
}

TEST(EnginePipes, SpeechBecomesAPlayCall)
{
    // One sample for each rule: 1.5 is cut to the limit and gives 32767, -1.0 gives -32767, 0.5
    // gives 16383.5 and loses its fraction, and a value that is no number becomes silence.
    const float samples[] = { 1.5f, -1.0f, 0.5f, std::nanf("") };
    std::string payload("\x22\x56\x00\x00", 4); // 22050
    payload.append(reinterpret_cast<const char *>(samples), sizeof(samples));
    const std::string pcm = speech_to_pcm16(payload.substr(4));
    ASSERT_EQ(pcm.size(), 8u);
    auto at = [&](int i) {
        // Puts a sample together with the low byte first: FF 7F becomes 0x7FFF, or 32767. The
        // casts to unsigned keep a low byte of 0x80 or more from spreading its sign over the high
        // one.
        return std::int16_t(std::uint8_t(pcm[2 * i]) | (std::uint8_t(pcm[2 * i + 1]) << 8));
    };
    EXPECT_EQ(at(0), 32767);
    EXPECT_EQ(at(1), -32767);
    EXPECT_EQ(at(2), 16383);
    EXPECT_EQ(at(3), 0);
    // The base64 of the four samples' bytes FF 7F 01 80 FF 3F 00 00, with the rate taken from the
    // first four bytes of the payload.
    EXPECT_EQ(*speech_play_script(payload),
        "window.__vkVoice && window.__vkVoice.play('/38BgP8/AAA=', 22050)");
    // Four bytes are a rate with nothing after it, which is no speech. Two more bytes are not a
    // whole sample, yet they make it speech, with an empty sound.
    EXPECT_EQ(speech_play_script(std::string(4, '\0')), std::nullopt);
    EXPECT_EQ(*speech_play_script(std::string(6, '\0')),
        "window.__vkVoice && window.__vkVoice.play('', 0)");
}

TEST(EnginePipes, WriterDrainsTheQueueThenClosesTheInput)
{
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    auto queue = std::make_shared<VoiceFrameQueue>();
    push_voice_frame(queue, make_voice_frame('C', "{}"));
    push_voice_frame(queue, make_voice_frame('A', std::string(8, '\0')));
    push_voice_frame(queue, make_voice_frame('Q', ""));
    // Closed before the writer even starts: closing refuses new frames but must not lose the three
    // already queued.
    close_voice_queue(*queue);
    std::thread writer(voice_writer_thread, queue, fds[1]);
    std::string got;
    char buf[256];
    ssize_t n;
    // Ends only when the pipe's last writing end is closed. The writer thread therefore owns
    // fds[1] and has to close it, or this loop would wait for ever.
    while ((n = ::read(fds[0], buf, sizeof(buf))) > 0)
        got.append(buf, std::size_t(n));
    writer.join();
    ::close(fds[0]);
    // The frames arrive whole, in the order they were pushed and with nothing between them.
    EXPECT_EQ(got,
        engine_frame('C', "{}") + engine_frame('A', std::string(8, '\0')) + engine_frame('Q', ""));

    // A broken pipe closes the queue: later frames are dropped.
    ASSERT_EQ(::pipe(fds), 0);
    ::close(fds[0]);
    ::signal(SIGPIPE, SIG_IGN);
    // The reading end is already closed, so the first write fails. SIGPIPE is ignored above
    // because its default action would end the whole test program instead of letting the write
    // return an error.
    auto broken = std::make_shared<VoiceFrameQueue>();
    push_voice_frame(broken, make_voice_frame('C', "{}"));
    // Nobody closes this queue, so the join returns only if the writer gives up by itself after
    // the failed write.
    std::thread(voice_writer_thread, broken, fds[1]).join();
    push_voice_frame(broken, make_voice_frame('A', std::string(8, '\0')));
    EXPECT_TRUE(broken->closed);
    EXPECT_TRUE(broken->frames.empty());
}

} // namespace
} // namespace velok::speech
