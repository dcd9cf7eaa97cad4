// The page voice script in the built program with the built engine in its test mode: a page
// that plays speech made by espeak-ng is heard after the user's click, its sound reaches the
// engine, the phrases and the page's capture state reach the UI, the page's own sound is turned
// down while the session runs and comes back after it; and the noise suppression of tab pages
// follows its switch in open tabs and new ones.
#include <QFile>
#include <QProcess>

#include <gtest/gtest.h>

#include "e2e/app_process.h"
#include "e2e/page_driver.h"
#include "fakes/static_http_server.h"
#include "fakes/translation_fake.h"

using namespace velok;
using namespace velok::test;

namespace {

// Speech as a WAV file, made by espeak-ng.
QByteArray espeak_wav(const TempFolder &root)
{
    const QString path = root.file(QStringLiteral("speech.wav"));
    QProcess p;
    p.start(QStringLiteral("espeak-ng"),
        { QStringLiteral("-v"), QStringLiteral("en"), QStringLiteral("-w"), path,
            QStringLiteral("Good morning. The weather is fine today. We are going to the sea.") });
    if (!p.waitForFinished(30000) || p.exitCode() != 0)
        return {};
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

class PageVoice : public ::testing::Test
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
        debug_port = free_local_port();
        ASSERT_NE(debug_port, 0);
        app.debug_on(debug_port);
        app.env().insert(QStringLiteral("ZARN_E2E"), QStringLiteral("1"));
        app.env().insert(QStringLiteral("VELOK_VOICE_TEST"), QString());
        app.env().insert(
            QStringLiteral("ZARN_E2E_MIRELO_BASE"), QString::fromStdString(service.base()));
        app.start();
        ASSERT_TRUE(app.wait_for_output(QStringLiteral("ui loaded"))) << app.output().toStdString();
        ASSERT_TRUE(ui.connect(debug_port, QStringLiteral("velok://app/index.html")))
            << ui.last_error();
        ASSERT_TRUE(ui.wait_for(QStringLiteral("!!window.__VELOK__"))) << ui.last_error();
        ASSERT_TRUE(ui.eval(QStringLiteral(R"JS((async () => {
  window.__voice = [];
  for (const name of ['voice:session', 'voice:event', 'voice:page', 'noise:update'])
    await __VELOK__.event.listen(name, (e) => window.__voice.push(e));
  const list = await __VELOK__.invoke('tab_list');
  await __VELOK__.invoke('tab_navigate', { id: list.activeId, url: '%1' });
  return true;
})())JS")
                                .arg(QString::fromUtf8(server.url("/")))))
            << ui.last_error();
        ASSERT_TRUE(tab.connect(debug_port, QString::fromUtf8(server.url("/"))))
            << tab.last_error();
        ASSERT_TRUE(tab.wait_for(QStringLiteral("document.readyState === 'complete'")));
    }
    void TearDown() override { EXPECT_EQ(app.stop(), 0); }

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
    StaticHttpServer server;
    int debug_port = 0;
    TempFolder root;
    AppProcess app { root };
    PageDriver ui;
    PageDriver tab;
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
    // The UI is no tab: its report is dropped.
    ASSERT_TRUE(ui.eval(QStringLiteral("__VELOK__.invoke('voice_page_state', { state: 'silent' })"
                                       ".then((r) => r === null)")));
    EXPECT_EQ(
        ui.eval(QStringLiteral("window.__voice.filter((e) => e.event === 'voice:page').length")),
        json(1));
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
    ASSERT_TRUE(ui.eval(QStringLiteral("__VELOK__.invoke('tab_create', {url: '%1', active: true, "
                                       "resolve: false}).then(() => true)")
                            .arg(QString::fromUtf8(server.url("/quiet")))));
    PageDriver second;
    ASSERT_TRUE(second.connect(debug_port, QString::fromUtf8(server.url("/quiet"))));
    ASSERT_TRUE(second.wait_for(QStringLiteral("document.readyState === 'complete'")));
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

} // namespace
