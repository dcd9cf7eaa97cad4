// Voice sessions in the built program with the built engine in its test mode: a tab's audio
// reaches the engine, its phrases reach the UI and the popup (never the tab), a settings change
// restarts the engine, stop ends it, and an engine that dies or writes garbage is reported.
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <thread>

#include "e2e/app_process.h"
#include "e2e/page_driver.h"
#include "e2e/ui_launch.h"
#include "fakes/model_hub_fake.h"
#include "fakes/static_http_server.h"
#include "fakes/translation_fake.h"

using namespace velok;
using namespace velok::test;

namespace {

// One process as /proc/<pid>/stat tells it.
struct Process
{
    pid_t pid = 0;
    QByteArray name;
    char state = 0; // 'Z' for one that has ended and waits to be reaped
    qint64 parent = 0;
    qint64 group = 0;
};

std::vector<Process> processes()
{
    std::vector<Process> out;
    for (const QString &entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
        bool number = false;
        const pid_t pid = entry.toInt(&number);
        if (!number)
            continue;
        QFile stat(QStringLiteral("/proc/%1/stat").arg(entry));
        if (!stat.open(QIODevice::ReadOnly))
            continue;
        const QByteArray line = stat.readAll();
        const auto close = line.lastIndexOf(')');
        const QList<QByteArray> rest = line.mid(close + 2).split(' ');
        if (rest.size() < 3 || rest[0].isEmpty())
            continue;
        out.push_back({ pid, line.mid(line.indexOf('(') + 1, close - line.indexOf('(') - 1),
            rest[0][0], rest[1].toLongLong(), rest[2].toLongLong() });
    }
    return out;
}

// The velok-voice processes whose parent is `parent`.
std::vector<pid_t> engines_of(qint64 parent)
{
    std::vector<pid_t> out;
    for (const Process &p : processes())
        if (p.name == "velok-voice" && p.state != 'Z' && p.parent == parent)
            out.push_back(p.pid);
    return out;
}

// The processes of the group that have not ended.
std::vector<pid_t> running_in_group(qint64 group)
{
    std::vector<pid_t> out;
    for (const Process &p : processes())
        if (p.group == group && p.state != 'Z')
            out.push_back(p.pid);
    return out;
}

class VoiceInProgram : public ::testing::Test
{
protected:
    void start(const QString &engine = {}, bool engine_test_mode = true)
    {
        server.set_page("/", "<!doctype html><title>Page</title><p>A page with sound.</p>");
        app.debug_on();
        app.env().insert(QStringLiteral("ZARN_E2E"), QStringLiteral("1"));
        if (engine_test_mode)
            app.env().insert(QStringLiteral("VELOK_VOICE_TEST"), QString());
        app.env().insert(
            QStringLiteral("ZARN_E2E_MIRELO_BASE"), QString::fromStdString(service.base()));
        app.env().insert(QStringLiteral("VELOK_MODEL_HUB_URL"), QString::fromUtf8(hub.base()));
        if (!engine.isEmpty())
            app.env().insert(QStringLiteral("VELOK_VOICE_BIN"), engine);
        ASSERT_TRUE(start_with_ui(app, ui, debug_port));
        ASSERT_TRUE(ui.wait_for(QStringLiteral("!!window.__VELOK__"))) << ui.last_error();
        ASSERT_TRUE(ui.eval(QStringLiteral(R"JS((async () => {
  window.__voice = [];
  for (const name of ['voice:session', 'voice:event', 'voice:progress'])
    await __VELOK__.event.listen(name, (e) => window.__voice.push(e));
  const list = await __VELOK__.invoke('tab_list');
  await __VELOK__.invoke('tab_navigate', { id: list.activeId, url: '%1' });
  return true;
})())JS")
                                .arg(QString::fromUtf8(server.url("/")))))
            << ui.last_error();
        ASSERT_TRUE(tab.connect_loaded(debug_port, QString::fromUtf8(server.url("/"))))
            << tab.last_error();
    }
    void TearDown() override { EXPECT_EQ(app.stop(), 0); }

    // The UI has an event matching the JavaScript condition on `e` (name and payload).
    bool ui_saw(const QString &condition, int timeout_ms = 20000)
    {
        return ui.wait_for(
            QStringLiteral("window.__voice.some((e) => %1)").arg(condition), timeout_ms);
    }

    // Speech as the page voice script sends it from the tab: blocks of 4000 samples at 16 kHz.
    ::testing::AssertionResult send_speech()
    {
        std::ifstream in(
            std::string(VELOK_VOICE_FIXTURES) + "/three-sentences.f32", std::ios::binary);
        const std::string samples((std::istreambuf_iterator<char>(in)), {});
        if (samples.size() < 100000u)
            return ::testing::AssertionFailure() << "no speech fixture";
        const QByteArray b64 = QByteArray(samples.data(), qsizetype(samples.size())).toBase64();
        if (!tab.eval_isolated(QStringLiteral(R"JS((async () => {
  const bin = atob('%1');
  const bytes = new Uint8Array(bin.length);
  for (let i = 0; i < bin.length; i++) bytes[i] = bin.charCodeAt(i);
  for (let i = 0; i < bytes.length; i += 16000)
    await __VELOK__.invoke('voice_audio', bytes.slice(i, Math.min(i + 16000, bytes.length)));
  return true;
})())JS")
                                   .arg(QString::fromLatin1(b64)),
                30000))
            return ::testing::AssertionFailure() << tab.last_error();
        return ::testing::AssertionSuccess();
    }

    StaticHttpServer server;
    // While it is down the translation service answers every phrase with a failure.
    std::atomic<bool> service_down { false };
    // The translation service marks every phrase it translates.
    TranslationFake service { [this](const std::string &body) {
        if (service_down)
            return TranslationFake::Answer { 503, R"({"error":"down for maintenance"})" };
        const auto asked = json::parse(body);
        return TranslationFake::Answer { 200,
            json { { "translatedText", "RU:" + asked["text"].get<std::string>() } }.dump() };
    } };
    ModelHubFake hub;
    int debug_port = 0;
    TempFolder root;
    AppProcess app { root };
    PageDriver ui;
    PageDriver tab;
};

TEST_F(VoiceInProgram, ATabsAudioReachesTheEngineAndItsPhrasesReachTheUiAndPopup)
{
    start();
    // Tab pages may not listen to events at all; the voice events go to the UI and the popups.
    const auto started = ui.eval(QStringLiteral("__VELOK__.invoke('voice_start', {})"));
    ASSERT_TRUE(started) << ui.last_error();
    EXPECT_EQ((*started)["ok"], true);
    EXPECT_EQ((*started)["cloud"], true);
    const int tab_id = (*started)["tab"].get<int>();
    ASSERT_TRUE(ui_saw(QStringLiteral("e.event === 'voice:session' && e.payload.session "
                                      "&& e.payload.session.status === 'running'")));
    ASSERT_EQ(engines_of(app.pid()).size(), 1u);

    // The voice popup listens as well.
    ASSERT_TRUE(ui.eval(QStringLiteral("__VELOK__.invoke('popup_open', {kind: 'voice', x: 900, "
                                       "y: 60, width: 360, height: 300}).then(() => true)")))
        << ui.last_error();
    PageDriver popup;
    ASSERT_TRUE(popup.connect(debug_port, QStringLiteral("popup"))) << popup.last_error();
    ASSERT_TRUE(popup.wait_for(QStringLiteral("!!window.__VELOK__")));
    ASSERT_TRUE(popup.eval(QStringLiteral(R"JS((async () => {
  window.__voice = [];
  await __VELOK__.event.listen('voice:event', (e) => window.__voice.push(e));
  return true;
})())JS")));

    // The tab's page tries to listen as well, where its bridge is; it must hear nothing.
    ASSERT_TRUE(tab.eval_isolated(QStringLiteral(R"JS((async () => {
  window.__tabVoice = [];
  for (const name of ['voice:session', 'voice:event']) {
    try { await __VELOK__.event.listen(name, (e) => window.__tabVoice.push(e)); } catch (e) {}
  }
  return true;
})())JS")))
        << tab.last_error();

    // Speech, as the page voice script sends it: blocks of 4000 samples at 16 kHz.
    std::ifstream in(std::string(VELOK_VOICE_FIXTURES) + "/three-sentences.f32", std::ios::binary);
    const std::string samples((std::istreambuf_iterator<char>(in)), {});
    ASSERT_GT(samples.size(), 100000u);
    const QByteArray b64 = QByteArray(samples.data(), qsizetype(samples.size())).toBase64();
    const auto sent = tab.eval_isolated(QStringLiteral(R"JS((async () => {
  const bin = atob('%1');
  const bytes = new Uint8Array(bin.length);
  for (let i = 0; i < bin.length; i++) bytes[i] = bin.charCodeAt(i);
  let n = 0;
  for (let i = 0; i < bytes.length; i += 16000) {
    await __VELOK__.invoke('voice_audio', bytes.slice(i, Math.min(i + 16000, bytes.length)));
    n++;
  }
  return n;
})())JS")
                                            .arg(QString::fromLatin1(b64)),
        30000);
    ASSERT_TRUE(sent) << tab.last_error();
    ASSERT_TRUE(ui_saw(QStringLiteral("e.event === 'voice:event' && e.payload.tab === %1 "
                                      "&& e.payload.event.type === 'heard'")
                           .arg(tab_id)));
    ASSERT_TRUE(popup.wait_for(
        QStringLiteral("window.__voice.some((e) => e.payload.event.type === 'heard')")));
    // The heard phrases went through the translation service and came back from the engine.
    ASSERT_TRUE(ui_saw(QStringLiteral("e.event === 'voice:event' && e.payload.event.type === "
                                      "'translated' && e.payload.event.text.startsWith('RU:')")));
    ASSERT_FALSE(service.bodies().empty());
    EXPECT_EQ(service.most_at_once(), 1);
    EXPECT_EQ(tab.eval_isolated(QStringLiteral("window.__tabVoice.length")), json(0));
    ui.screenshot(root.file(QStringLiteral("voice-ui.png")));

    // A settings change that alters the configuration starts a new engine on the same tab.
    const auto before = engines_of(app.pid());
    ASSERT_TRUE(ui.eval(QStringLiteral("window.__voice = []; __VELOK__.invoke('settings_update', "
                                       "{patch: {voice: {mode: 'ultra'}}}).then(() => true)")))
        << ui.last_error();
    ASSERT_TRUE(ui_saw(QStringLiteral("e.event === 'voice:session' && e.payload.session "
                                      "&& e.payload.session.status === 'running'")));
    const auto state = ui.eval(QStringLiteral("__VELOK__.invoke('voice_state')"));
    ASSERT_TRUE(state);
    EXPECT_EQ((*state)["settings"]["mode"], "ultra");
    EXPECT_EQ((*state)["session"]["tab"], tab_id);
    // The old engine goes within its grace time and the new one stays.
    auto after = engines_of(app.pid());
    for (const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
         !(after.size() == 1 && after != before) && std::chrono::steady_clock::now() < deadline;
         after = engines_of(app.pid()))
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_EQ(after.size(), 1u);
    EXPECT_NE(after, before);
    // A change of the mix alone keeps the engine: checked once the session has decided.
    const QString decided = QStringLiteral("after the voice settings changed");
    const auto decisions = app.output().count(decided);
    ASSERT_TRUE(ui.eval(QStringLiteral("__VELOK__.invoke('settings_update', "
                                       "{patch: {voice: {duck: 0.5}}}).then(() => true)")));
    ASSERT_TRUE(wait_until([&] { return app.output().count(decided) > decisions; }));
    EXPECT_EQ(engines_of(app.pid()), after);
    // The file keeps the whole voice record, its keys in their fixed order.
    QFile file(root.file(QStringLiteral("data/settings/settings.json")));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const json saved = json::parse(file.readAll().toStdString(), nullptr, false);
    ASSERT_TRUE(saved.is_object() && saved.contains("voice"));
    std::vector<std::string> keys;
    for (const auto &[key, value] : saved["voice"].items())
        keys.push_back(key);
    EXPECT_EQ(keys,
        (std::vector<std::string> { "source", "target", "translator", "mode", "duck", "volume",
            "asr", "mt", "voices", "genderVoices", "speakers", "beam", "repetitionPenalty",
            "minSilence", "maxSpeech", "vadThreshold", "speed", "speak" }));
    EXPECT_EQ(saved["voice"]["mode"], "ultra");
    EXPECT_EQ(saved["voice"]["duck"], 0.5);

    // Stop: the engine is gone within its grace time.
    ASSERT_TRUE(ui.eval(QStringLiteral("__VELOK__.invoke('voice_stop').then(() => true)")));
    ASSERT_TRUE(
        ui_saw(QStringLiteral("e.event === 'voice:session' && e.payload.session === null")));
    ASSERT_TRUE(wait_until([&] { return engines_of(app.pid()).empty(); }, 2500));
}

// The translation service goes down while a session runs: the voice popup says so while the
// session goes on, and once the user stops the session its failure is not shown any more.
TEST_F(VoiceInProgram, AServiceOutageShowsInThePopupWhileTheSessionRunsAndNotAfterIt)
{
    start();
    const auto started = ui.eval(QStringLiteral("__VELOK__.invoke('voice_start', {})"));
    ASSERT_TRUE(started) << ui.last_error();
    ASSERT_EQ((*started)["cloud"], true);
    ASSERT_TRUE(ui_saw(QStringLiteral("e.event === 'voice:session' && e.payload.session "
                                      "&& e.payload.session.status === 'running'")));
    ASSERT_TRUE(ui.eval(QStringLiteral("__VELOK__.invoke('popup_open', {kind: 'voice', x: 900, "
                                       "y: 60, width: 400, height: 460}).then(() => true)")))
        << ui.last_error();
    PageDriver popup;
    ASSERT_TRUE(popup.connect(debug_port, QStringLiteral("popup.html"))) << popup.last_error();
    const QString status = QStringLiteral(
        "(() => { const s = document.querySelector('[data-t=\"voice:status\"]'); return s ?"
        " [s.className, s.querySelector('.text').textContent] : null; })()");
    ASSERT_TRUE(popup.wait_for(QStringLiteral("(%1 || [])[0] === 'status running'").arg(status)))
        << popup.eval(status).value_or(json()).dump();

    service_down = true;
    ASSERT_TRUE(send_speech());
    ASSERT_TRUE(ui_saw(QStringLiteral("e.event === 'voice:event' && e.payload.event.type === "
                                      "'error'")));
    const auto message = ui.eval(QStringLiteral("window.__voice.find((e) => e.event === "
                                                "'voice:event' && e.payload.event.type === "
                                                "'error').payload.event.message"));
    ASSERT_TRUE(message && message->is_string());
    const auto shown = popup.eval(
        QStringLiteral("vkI18n.msg(%1)").arg(QString::fromStdString(json(*message).dump())));
    ASSERT_TRUE(shown && shown->is_string()) << popup.last_error();
    // Shown while the session still runs.
    EXPECT_TRUE(
        popup.wait_for(QStringLiteral("JSON.stringify(%1) === %2")
                           .arg(status,
                               QString::fromStdString(
                                   json(json::array({ "status error", *shown }).dump()).dump()))))
        << popup.eval(status).value_or(json()).dump();
    const auto during = ui.eval(QStringLiteral("__VELOK__.invoke('voice_state')"));
    ASSERT_TRUE(during);
    EXPECT_EQ((*during)["session"]["status"], "running");
    popup.screenshot(root.file(QStringLiteral("voice-outage.png")));

    // The service is back; the user stops: the popup says the translation is off.
    service_down = false;
    ASSERT_TRUE(popup.click_on(QStringLiteral("[data-t=\"voice:stop\"]"))) << popup.last_error();
    ASSERT_TRUE(
        ui_saw(QStringLiteral("e.event === 'voice:session' && e.payload.session === null")));
    EXPECT_TRUE(popup.wait_for(QStringLiteral(
        "JSON.stringify(%1) === JSON.stringify(['status off', vkI18n.t('Выключен')])")
                                   .arg(status)))
        << popup.eval(status).value_or(json()).dump();
    popup.screenshot(root.file(QStringLiteral("voice-outage-stopped.png")));
}

TEST_F(VoiceInProgram, AModelDownloadFromTheHubShowsProgressAndTheInventorySeesIt)
{
    const QByteArray body(600'000, 'm');
    hub.add("csukuangfj/speaker-embedding-models",
        "3dspeaker_speech_campplus_sv_zh_en_16k-common_advanced.onnx", { body });
    hub.set_pace(30'000, 50);
    start();
    const auto before = ui.eval(QStringLiteral("__VELOK__.invoke('voice_state')"));
    ASSERT_TRUE(before);
    EXPECT_EQ((*before)["speakerModel"]["installed"], false);
    const auto done = ui.eval(
        QStringLiteral(
            "__VELOK__.invoke('voice_download', {kind: 'spk', id: 'campplus'}).then(() => 'ok')"),
        30000);
    ASSERT_TRUE(done) << ui.last_error();
    EXPECT_EQ(*done, "ok");
    const auto events = ui.eval(QStringLiteral(
        "window.__voice.filter((e) => e.event === 'voice:progress').map((e) => e.payload.state)"));
    ASSERT_TRUE(events);
    ASSERT_GE(events->size(), 3u) << events->dump();
    EXPECT_EQ(events->front(), "start");
    EXPECT_EQ(events->back(), "done");
    EXPECT_NE(std::find(events->begin(), events->end(), "progress"), events->end());
    const QString file = root.file(QStringLiteral(
        "data/models/spk/campplus/3dspeaker_speech_campplus_sv_zh_en_16k-common_advanced.onnx"));
    EXPECT_EQ(QFileInfo(file).size(), body.size()) << file.toStdString();
    // The inventory asks the disk again and sees the model; the speaker model is no longer
    // among the missing ones.
    const auto after = ui.eval(QStringLiteral("__VELOK__.invoke('voice_state')"));
    ASSERT_TRUE(after);
    EXPECT_EQ((*after)["speakerModel"]["installed"], true);
    EXPECT_EQ((*after)["speakerModel"]["downloading"], false);
    for (const json &row : (*after)["missing"])
        EXPECT_NE(row["kind"], "spk") << row.dump();
    ui.screenshot(root.file(QStringLiteral("voice-download.png")));
}

// Outside the engine's test mode the quick panel downloads what is missing and then starts. A
// voice whose repository has no "tokens.txt" is not installed after its download: the panel
// says so and stops, instead of being told again that it is missing and downloading it anew.
TEST_F(VoiceInProgram, TheQuickPanelStopsAtAVoiceTheHubCannotCompleteAndSaysWhy)
{
    for (const char *file :
        { "base-encoder.int8.onnx", "base-decoder.int8.onnx", "base-tokens.txt" })
        root.write(QStringLiteral("data/models/asr/whisper-base/%1").arg(file), "model part");
    start({}, false);
    ASSERT_TRUE(ui.eval(QStringLiteral("__VELOK__.invoke('settings_update', "
                                       "{patch: {voice: {speakers: false}}}).then(() => true)")));
    const auto state = ui.eval(QStringLiteral("__VELOK__.invoke('voice_state')"));
    ASSERT_TRUE(state);
    std::vector<QByteArray> voices;
    for (const json &row : (*state)["missing"]) {
        ASSERT_EQ(row["kind"], "tts") << (*state)["missing"].dump();
        const QByteArray id = QByteArray::fromStdString(row["id"].get<std::string>());
        const QByteArray repo = "csukuangfj/" + id;
        hub.add(repo, id.mid(11) + ".onnx", { "model of " + id });
        hub.add(repo, "espeak-ng-data/phontab", { "phonemes" });
        voices.push_back(repo);
    }
    ASSERT_FALSE(voices.empty());

    ASSERT_TRUE(ui.eval(QStringLiteral("__VELOK__.invoke('popup_open', {kind: 'voice', x: 900, "
                                       "y: 60, width: 400, height: 460}).then(() => true)")))
        << ui.last_error();
    PageDriver popup;
    ASSERT_TRUE(popup.connect(debug_port, QStringLiteral("popup.html"))) << popup.last_error();
    // The panel has read the state (the missing voices listed, the button usable), and the
    // popup has grown to its whole card and stands still: a click before lands beside the button.
    ASSERT_TRUE(popup.wait_for(
        QStringLiteral(
            "(() => { const b = document.querySelector('[data-t=\"voice:start\"]');"
            " return !!b && !b.disabled && !!document.querySelector('.missing-row')"
            " && document.body.classList.contains('settled')"
            " && Math.ceil(b.getBoundingClientRect().bottom) <= innerHeight"
            " && document.getAnimations().every((a) => a.playState !== 'running'); })()"),
        15000));
    ASSERT_TRUE(popup.click_on(QStringLiteral("[data-t=\"voice:start\"]")));
    const QString status = QStringLiteral(
        "(() => { const s = document.querySelector('[data-t=\"voice:status\"]'); return s ?"
        " s.querySelector('.text').textContent : ''; })()");
    ASSERT_TRUE(popup.wait_for(QStringLiteral("%1.includes('tokens.txt')").arg(status), 30000))
        << popup.eval(status).value_or(json()).dump() << " (the hub was asked for "
        << hub.requests().join(' ').toStdString() << ")";
    popup.screenshot(root.file(QStringLiteral("voice-incomplete.png")));
    // Each voice was listed and asked for once; nothing started.
    for (const QByteArray &repo : voices)
        EXPECT_EQ(hub.count("/api/models/" + repo + "/tree/main"), 1) << repo.toStdString();
    EXPECT_TRUE(engines_of(app.pid()).empty());
    const auto after = ui.eval(QStringLiteral("__VELOK__.invoke('voice_state')"));
    ASSERT_TRUE(after);
    EXPECT_TRUE((*after)["session"].is_null());
    EXPECT_EQ((*after)["missing"].size(), voices.size());
}

TEST_F(VoiceInProgram, AnEngineThatDiesOrWritesGarbageIsReportedAndLeavesNoSession)
{
    // Stands in for an engine that crashes, or, once the marker file is there, for one whose
    // output is no frames.
    const QString script = root.write(QStringLiteral("broken-engine"),
        "#!/bin/sh\nif [ -e \"$0.garbage\" ]; then printf 'garbage garbage garbage garbage'; "
        "sleep 5; fi\nexit 3\n");
    QFile::setPermissions(script, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    start(script);
    for (const char *how : { "dies", "writes garbage" }) {
        SCOPED_TRACE(how);
        if (std::string(how) == "writes garbage")
            root.write(QStringLiteral("broken-engine.garbage"), "on");
        ASSERT_TRUE(ui.eval(QStringLiteral("window.__voice = []; true")));
        static const QRegularExpression read_out(
            QStringLiteral("the voice engine of session \\d+ ended"));
        const auto engines_read_out = app.output().count(read_out);
        const auto started = ui.eval(QStringLiteral("__VELOK__.invoke('voice_start', {})"));
        ASSERT_TRUE(started) << ui.last_error();
        EXPECT_EQ((*started)["ok"], true);
        ASSERT_TRUE(
            ui_saw(QStringLiteral("e.event === 'voice:event' && e.payload.event.fatal === true "
                                  "&& e.payload.event.message === 'Движок перевода завершился'")));
        ASSERT_TRUE(
            ui_saw(QStringLiteral("e.event === 'voice:session' && e.payload.session === null")));
        // The engine's reader has sent on all it will; the call below comes back after that.
        ASSERT_TRUE(wait_until([&] { return app.output().count(read_out) > engines_read_out; }))
            << app.output().toStdString();
        const auto state = ui.eval(QStringLiteral("__VELOK__.invoke('voice_state')"));
        ASSERT_TRUE(state);
        EXPECT_TRUE((*state)["session"].is_null());
        EXPECT_EQ(ui.eval(QStringLiteral(
                      "window.__voice.filter((e) => e.event === 'voice:event').length")),
            json(1));
    }
}

TEST_F(VoiceInProgram, AnEngineThatKeepsWritingWhileTheProgramQuitsEndsWithIt)
{
    // An engine that writes events without end and takes no notice of its stop, of the end of
    // its input or of SIGTERM; named as the engine is, so that it is found among the processes.
    const QByteArray payload = R"({"type":"tick"})";
    QByteArray frame(1, 'E');
    for (int shift = 0; shift < 32; shift += 8)
        frame.append(char((payload.size() >> shift) & 0xff));
    frame.append(payload);
    const QString event = root.write(QStringLiteral("tick.bin"), frame);
    const QString engine = root.write(QStringLiteral("engine/velok-voice"),
        "#!/bin/sh\ntrap '' TERM HUP\nwhile :; do cat '" + event.toUtf8()
            + "'; sleep 0.01; done\n");
    QFile::setPermissions(engine, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    start(engine);
    const auto started = ui.eval(QStringLiteral("__VELOK__.invoke('voice_start', {})"));
    ASSERT_TRUE(started) << ui.last_error();
    ASSERT_EQ((*started)["ok"], true);
    ASSERT_TRUE(ui_saw(QStringLiteral(
        "e.event === 'voice:event' && e.payload.event && e.payload.event.type === 'tick'")));
    const auto engines = engines_of(app.pid());
    ASSERT_EQ(engines.size(), 1u);

    // The program quits while the engine writes: it ends the session, waits out the engine's
    // grace time and exits cleanly, leaving nothing of the engine (its process group) behind.
    EXPECT_EQ(app.stop(), 0);
    EXPECT_EQ(app.output().count(QStringLiteral("the voice session 1 ended with the program")), 1)
        << app.output().toStdString();
    // What the engine started dies with it, a moment later.
    EXPECT_TRUE(wait_until([&] { return running_in_group(engines.front()).empty(); }, 2000))
        << "the engine outlived the program";
}

} // namespace
