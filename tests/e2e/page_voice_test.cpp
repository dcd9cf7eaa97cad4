// The page voice script in the built program with the built engine in its test mode: a page
// that plays speech made by espeak-ng is heard after the user's click, its sound reaches the
// engine, the phrases and the page's capture state reach the UI, the page's own sound is turned
// down while the session runs and comes back after it; and the noise suppression of tab pages
// follows its switch in open tabs and new ones.
#include <QFile>
#include <QProcess>

#include <algorithm>
#include <cstdint>
#include <gtest/gtest.h>

#include "e2e/app_process.h"
#include "e2e/page_driver.h"
#include "e2e/sounds.h"
#include "e2e/tab_app.h"
#include "e2e/ui_launch.h"
#include "fakes/static_http_server.h"
#include "fakes/translation_fake.h"

using namespace velok;
using namespace velok::test;

namespace {

class PageVoice : public TabApp
{
protected:
    void start()
    {
        const QByteArray wav = espeak_wav(root);
        ASSERT_GT(wav.size(), 20000) << "espeak-ng made no speech";
        server.set("/speech.wav", { 200, "audio/wav", wav });
        server.set_page("/", R"HTML(<!doctype html><title>Speech</title>
<audio id="a" src="/speech.wav" loop></audio>
<button id="play" style="width:200px;height:80px" onclick="document.getElementById('a').play()">Play</button>)HTML");
        server.set_page("/quiet", "<!doctype html><title>Quiet</title><p>Nothing plays here.</p>");
        // Past the first-start screen, which would take the clicks.
        root.write("data/settings/settings.json", R"({"welcomeDone": true})");
        app.debug_on();
        app.env().insert(QStringLiteral("ZARN_E2E"), QStringLiteral("1"));
        app.env().insert(QStringLiteral("VELOK_VOICE_TEST"), QString());
        app.env().insert(
            QStringLiteral("ZARN_E2E_MIRELO_BASE"), QString::fromStdString(service.base()));
        ASSERT_TRUE(start_with_ui(app, ui, debug_port));
        ASSERT_TRUE(ui.wait_for(QStringLiteral("!!window.__VELOK__"))) << ui.last_error();
        ASSERT_TRUE(ui.eval(QStringLiteral(R"JS((async () => {
  window.__voice = [];
  for (const name of ['voice:session', 'voice:event', 'voice:page', 'noise:update'])
    await __VELOK__.event.listen(name, (e) => window.__voice.push(e));
  return true;
})())JS"))) << ui.last_error();
        ASSERT_TRUE(ui.open_in_active_tab(QString::fromUtf8(server.url("/")))) << ui.last_error();
        ASSERT_TRUE(tab.connect_loaded(debug_port, QString::fromUtf8(server.url("/"))))
            << tab.last_error();
    }

    // A new tab showing the quiet page, with `driver` on it.
    void open_quiet_tab(PageDriver &driver, bool active)
    {
        ASSERT_TRUE(ui.eval(QStringLiteral("__VELOK__.invoke('tab_create', {url: '%1', active: %2, "
                                           "resolve: false}).then(() => true)")
                                .arg(QString::fromUtf8(server.url("/quiet")),
                                    active ? QStringLiteral("true") : QStringLiteral("false"))));
        ASSERT_TRUE(driver.connect_loaded(debug_port, QString::fromUtf8(server.url("/quiet"))))
            << driver.last_error();
    }

    bool ui_saw(const QString &condition, int timeout_ms = 20000)
    {
        return ui.wait_for(
            QStringLiteral("window.__voice.some((e) => %1)").arg(condition), timeout_ms);
    }

    // Heard phrases come back translated, and the engine speaks the translation.
    TranslationFake service { [](const std::string &) {
        return TranslationFake::Answer { 200, R"({"translatedText": "Guten Morgen"})",
            std::chrono::milliseconds(0) };
    } };
};

TEST_F(PageVoice, APlayingPageIsHeardDuckedAndGivenItsSoundBack)
{
    start();
    // Only the bridge's world of the page holds the voice script; the page cannot reach it.
    EXPECT_EQ(tab.eval(QStringLiteral("typeof window.__vkVoice")), json("undefined"));
    EXPECT_EQ(tab.eval_isolated(QStringLiteral("typeof window.__vkVoice.start")), json("function"));
    // Every piece of speech the script schedules is counted.
    ASSERT_TRUE(tab.eval_isolated(QStringLiteral(R"JS((() => {
  window.__starts = [];
  const start = AudioBufferSourceNode.prototype.start;
  AudioBufferSourceNode.prototype.start = function (...a) {
    window.__starts.push(a[0]);
    return start.apply(this, a);
  };
  return true;
})())JS")));

    const auto started = ui.eval(QStringLiteral("__VELOK__.invoke('voice_start', {})"));
    ASSERT_TRUE(started) << ui.last_error();
    ASSERT_EQ((*started)["ok"], true);
    const int tab_id = (*started)["tab"].get<int>();
    ASSERT_TRUE(ui_saw(QStringLiteral("e.event === 'voice:session' && e.payload.session "
                                      "&& e.payload.session.status === 'running'")));
    // Nothing plays yet, and the page has had no gesture.
    ASSERT_TRUE(ui_saw(QStringLiteral("e.event === 'voice:page' && e.payload.tab === %1 "
                                      "&& ['suspended', 'nomedia'].includes(e.payload.state)")
                           .arg(tab_id)));

    // The user starts the page's sound.
    ASSERT_TRUE(tab.click_on(QStringLiteral("#play"))) << tab.last_error();
    ASSERT_TRUE(tab.wait_for(QStringLiteral("!document.getElementById('a').paused")));
    ASSERT_TRUE(
        ui_saw(QStringLiteral("e.event === 'voice:page' && e.payload.state === 'capturing'")))
        << ui.eval(QStringLiteral("JSON.stringify(window.__voice)"))->dump();
    // Turned down by the default 0.8 while the session runs.
    ASSERT_TRUE(tab.wait_for(
        QStringLiteral("Math.abs(document.getElementById('a').volume - 0.2) < 0.001")));
    // The engine hears what the page plays.
    ASSERT_TRUE(ui_saw(QStringLiteral("e.event === 'voice:event' && e.payload.tab === %1 "
                                      "&& e.payload.event.type === 'heard'")
                           .arg(tab_id),
        40000));

    // The translation reaches the UI, and the engine's speech of it plays in the page.
    ASSERT_TRUE(ui_saw(QStringLiteral("e.event === 'voice:event' && e.payload.event.type === "
                                      "'translated' && e.payload.event.text === 'Guten Morgen'"),
        40000));
    EXPECT_TRUE(wait_until(
        [&] {
            const auto n = tab.eval_isolated(QStringLiteral("window.__starts.length"));
            return n && n->is_number() && n->get<int>() > 0;
        },
        20000));

    // The voice panel under the headphones button follows the session: the page is heard, and
    // the next phrase shows what was heard with its translation.
    ASSERT_TRUE(ui.click_on(QStringLiteral("#voice"))) << ui.last_error();
    {
        PageDriver panel;
        ASSERT_TRUE(panel.connect(debug_port, QStringLiteral("popup"))) << panel.last_error();
        EXPECT_TRUE(panel.wait_for(QStringLiteral("document.querySelector(\"[data-t='voice:status']"
                                                  "\")?.classList.contains('running')"),
            20000));
        EXPECT_TRUE(panel.wait_for(
            QStringLiteral("document.querySelector('.live .heard')?.textContent.length > 0 && "
                           "document.querySelector('.live .translated')?.textContent === "
                           "'Guten Morgen'"),
            40000))
            << panel.eval(QStringLiteral("document.body.innerText"))->dump();
        panel.screenshot(root.file(QStringLiteral("voice-panel.png")));
    }
    ASSERT_TRUE(ui.click_on(QStringLiteral("#voice")));

    // Pieces of speech play back to back: 1600 samples at 16 kHz last 0.1 s, and the second
    // piece (with an odd byte left over) starts where the first ends.
    ASSERT_TRUE(tab.eval_isolated(QStringLiteral(R"JS((() => {
  window.__starts = [];
  const piece = (n) => btoa(String.fromCharCode(...new Uint8Array(n)));
  window.__vkVoice.play(piece(3200), 16000);
  window.__vkVoice.play(piece(3201), 16000);
  window.__vkVoice.play('', 16000);
  return true;
})())JS")));
    const auto starts = tab.eval_isolated(QStringLiteral("window.__starts"));
    ASSERT_TRUE(starts && starts->is_array() && starts->size() == 2)
        << (starts ? starts->dump() : "");
    EXPECT_NEAR((*starts)[1].get<double>() - (*starts)[0].get<double>(), 0.1, 1e-6);

    // A volume the page sets itself stays its own: it is the new base of the ducking.
    ASSERT_TRUE(tab.eval(QStringLiteral("document.getElementById('a').volume = 0.5, true")));
    ASSERT_TRUE(tab.wait_for(
        QStringLiteral("Math.abs(document.getElementById('a').volume - 0.1) < 0.001")));

    ASSERT_TRUE(ui.eval(QStringLiteral("__VELOK__.invoke('voice_stop').then(() => true)")));
    ASSERT_TRUE(
        ui_saw(QStringLiteral("e.event === 'voice:session' && e.payload.session === null")));
    EXPECT_TRUE(tab.wait_for(
        QStringLiteral("Math.abs(document.getElementById('a').volume - 0.5) < 0.001")));
    tab.screenshot(root.file(QStringLiteral("page-voice.png")));
}

TEST_F(PageVoice, StatesOfAnotherTabOrUnknownWordsNeverReachThePanels)
{
    start();
    const auto started = ui.eval(QStringLiteral("__VELOK__.invoke('voice_start', {})"));
    ASSERT_TRUE(started) << ui.last_error();
    ASSERT_TRUE(ui_saw(QStringLiteral("e.event === 'voice:session' && e.payload.session "
                                      "&& e.payload.session.status === 'running'")));
    ASSERT_TRUE(ui_saw(QStringLiteral("e.event === 'voice:page'")));
    ASSERT_TRUE(ui.eval(QStringLiteral("window.__voice = [], true")));
    // A page may send anything: a word the script never says is dropped.
    ASSERT_TRUE(tab.eval_isolated(QStringLiteral(R"JS((async () => {
  await __VELOK__.invoke('voice_page_state', { state: '<img src=x onerror=alert(1)>' });
  await __VELOK__.invoke('voice_page_state', { state: 'paused' });
  return true;
})())JS")));
    ASSERT_TRUE(ui_saw(QStringLiteral("e.event === 'voice:page' && e.payload.state === 'paused'")));
    EXPECT_EQ(
        ui.eval(QStringLiteral("window.__voice.filter((e) => e.event === 'voice:page').length")),
        json(1));
    // Another tab's page reports too, resolved with null and never relayed.
    PageDriver other;
    open_quiet_tab(other, false);
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(other.eval_isolated(
                  QStringLiteral("__VELOK__.invoke('voice_page_state', { state: 'capturing' })")),
        json(nullptr))
        << other.last_error();
    ASSERT_TRUE(tab.eval_isolated(QStringLiteral(
        "__VELOK__.invoke('voice_page_state', { state: 'silent' }).then(() => true)")));
    ASSERT_TRUE(ui_saw(QStringLiteral("e.event === 'voice:page' && e.payload.state === 'silent'")));
    EXPECT_EQ(ui.eval(QStringLiteral("JSON.stringify(window.__voice.filter((e) => e.event === "
                                     "'voice:page').map((e) => e.payload.state))")),
        json(R"(["paused","silent"])"));
    // The UI is no tab page: the command is not its to call.
    EXPECT_EQ(ui.eval(QStringLiteral("__VELOK__.invoke('voice_page_state', { state: 'silent' })"
                                     ".then(() => 'resolved', (e) => String(e.message ?? e))")),
        json("Command voice_page_state not allowed by ACL"));
}

TEST_F(PageVoice, TheNoiseSwitchReachesOpenTabsAndNewOnes)
{
    start();
    EXPECT_EQ(tab.eval(QStringLiteral("window.__velokNoise.enabled")), json(true));
    // The real denoiser loads and runs in the page.
    EXPECT_EQ(tab.eval(QStringLiteral("window.__velokNoise.selfTest()"), 20000), json("ok"))
        << tab.last_error();
    // A second run of the script in the same window changes nothing.
    EXPECT_EQ(tab.eval(QStringLiteral(
                  "Object.getOwnPropertyDescriptor(window, '__velokNoise').writable")),
        json(false));

    ASSERT_TRUE(ui.eval(QStringLiteral("__VELOK__.invoke('settings_update', "
                                       "{patch: {noiseSuppression: false}}).then(() => true)")));
    ASSERT_TRUE(ui_saw(QStringLiteral("e.event === 'noise:update' && e.payload === false")));
    EXPECT_TRUE(tab.wait_for(QStringLiteral("window.__velokNoise.enabled === false")));

    // A tab opened now, and a new document in the old one, start with the filter off.
    PageDriver second;
    open_quiet_tab(second, true);
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_TRUE(second.wait_for(QStringLiteral("window.__velokNoise.enabled === false")));
    ASSERT_TRUE(tab.eval(QStringLiteral("location.reload(), true")));
    EXPECT_TRUE(tab.wait_for(
        QStringLiteral(
            "document.readyState === 'complete' && window.__velokNoise.enabled === false"),
        15000));

    ASSERT_TRUE(ui.eval(QStringLiteral("__VELOK__.invoke('settings_update', "
                                       "{patch: {noiseSuppression: true}}).then(() => true)")));
    EXPECT_TRUE(tab.wait_for(QStringLiteral("window.__velokNoise.enabled === true")));
    EXPECT_TRUE(second.wait_for(QStringLiteral("window.__velokNoise.enabled === true")));
}

// A page takes a fake microphone that hears white noise.
class PageMicrophone : public TabApp
{
protected:
    void SetUp() override
    {
        const QString wav = root.write(QStringLiteral("noise.wav"), brown_noise_wav());
        server.set_page("/", R"HTML(<!doctype html><title>Call</title>
<button id="dial" style="width:200px;height:80px">Call</button>
<script>
// The loudness of a stream: the middle one of twenty blocks over a second, so that a block
// that a busy machine's audio thread broke up does not decide it.
window.level = async (stream) => {
  const ctx = new AudioContext();
  const analyser = ctx.createAnalyser();
  analyser.fftSize = 2048;
  ctx.createMediaStreamSource(stream).connect(analyser);
  const block = new Float32Array(2048);
  const levels = [];
  await new Promise((r) => setTimeout(r, 300));
  for (let i = 0; i < 20; i++) {
    await new Promise((r) => setTimeout(r, 50));
    analyser.getFloatTimeDomainData(block);
    let sum = 0;
    for (const v of block) sum += v * v;
    levels.push(Math.sqrt(sum / block.length));
  }
  ctx.close();
  return levels.slice().sort((a, b) => a - b)[10];
};
// The browser's own clean-up off, so that only the program's filter works on the sound.
window.plain = { audio: { echoCancellation: false, noiseSuppression: false, autoGainControl: false } };
document.getElementById('dial').onclick = async () => {
  window.talk = await navigator.mediaDevices.getUserMedia(plain);
};
</script>)HTML");
        // Past the first-start screen, which would take the clicks.
        root.write("data/settings/settings.json", R"({"welcomeDone": true})");
        app.debug_on();
        app.env().insert(QStringLiteral("ZARN_E2E"), QStringLiteral("1"));
        app.env().insert(QStringLiteral("QTWEBENGINE_CHROMIUM_FLAGS"),
            app.env().value(QStringLiteral("QTWEBENGINE_CHROMIUM_FLAGS"))
                + QStringLiteral(
                    " --use-fake-device-for-media-stream --use-fake-ui-for-media-stream "
                    "--use-file-for-fake-audio-capture=")
                + wav);
        ASSERT_TRUE(start_with_ui(app, ui, debug_port));
        ASSERT_TRUE(ui.wait_for(QStringLiteral("!!window.__VELOK__"))) << ui.last_error();
        ASSERT_TRUE(ui.open_in_active_tab(QString::fromUtf8(server.url("/")))) << ui.last_error();
        ASSERT_TRUE(tab.connect_loaded(debug_port, QString::fromUtf8(server.url("/"))))
            << tab.last_error();
    }
};

TEST_F(PageMicrophone, TheNoiseButtonShowsWhileACallHoldsTheMicrophoneWhoseNoiseIsTakenOut)
{
    const QString noise_button = QStringLiteral("document.getElementById('noise')");
    ASSERT_EQ(ui.eval(noise_button + QStringLiteral(".hidden")), json(true));

    ASSERT_TRUE(tab.click_on(QStringLiteral("#dial"))) << tab.last_error();
    ASSERT_TRUE(tab.wait_for(QStringLiteral("!!window.talk"), 15000))
        << tab.eval(QStringLiteral("String(window.__velokNoise.lastError)"))->dump();
    EXPECT_EQ(tab.eval(QStringLiteral("window.__velokNoise.streams")), json(1));
    EXPECT_EQ(tab.eval(QStringLiteral("window.__velokNoise.lastError")), json(nullptr));
    EXPECT_EQ(tab.eval(QStringLiteral("window.talk.getAudioTracks().map((t) => t.label)")),
        json::array({ "MediaStreamAudioDestinationNode" }));
    EXPECT_TRUE(ui.wait_for(noise_button + QStringLiteral(".hidden === false")));
    EXPECT_TRUE(ui.wait_for(noise_button + QStringLiteral(".classList.contains('on')")));
    ui.screenshot(root.file(QStringLiteral("noise-button.png")));

    // The same microphone with the filter off: the raw noise, against what the call hears.
    ASSERT_TRUE(tab.eval(QStringLiteral("window.__velokNoise.enabled = false, true")));
    ASSERT_TRUE(tab.eval(QStringLiteral(
        "navigator.mediaDevices.getUserMedia(plain).then((s) => (window.raw = s, true))")));
    const auto raw = tab.eval(QStringLiteral("level(window.raw)"), 10000);
    const auto cleaned = tab.eval(QStringLiteral("level(window.talk)"), 10000);
    ASSERT_TRUE(raw && raw->is_number() && cleaned && cleaned->is_number()) << tab.last_error();
    EXPECT_GT(raw->get<double>(), 0.05);
    EXPECT_LT(cleaned->get<double>(), raw->get<double>() / 10)
        << "raw " << raw->get<double>() << ", cleaned " << cleaned->get<double>();

    // The call ends: its tracks stop, the denoiser goes, the button hides again.
    ASSERT_TRUE(tab.eval(QStringLiteral(
        "[window.talk, window.raw].forEach((s) => s.getTracks().forEach((t) => t.stop())), true")));
    EXPECT_EQ(tab.eval(QStringLiteral("window.__velokNoise.streams")), json(0));
    EXPECT_TRUE(ui.wait_for(noise_button + QStringLiteral(".hidden === true")));
}

} // namespace
