// The noise suppression script put together for the tabs, the microphone set behind the noise
// button, and the page states the relay lets through.
#include <QByteArray>

#include <gtest/gtest.h>

#include "core/json.h"
#include "fake_ports.h"
#include "speech/page_scripts.h"
#include "speech/voice_session.h"
#include "speech/voice_state.h"
#include "support/temp_folder.h"

namespace velok::speech {
namespace {

// The script is filled in two steps: build_noise_script puts in the parts that do not depend on a
// tab, and noise_script_for_tab sets the switch, so one shared result serves both switch values
// below.
TEST(NoiseScript, WorkletAndBinaryGoEverywhereTheSwitchOnlyIntoTheFirstPlace)
{
    // A worklet with quotes, a backslash, a line break and a closing script tag; a binary with
    // a zero byte and high bytes.
    const std::string worklet = "registerProcessor(\"x\", class {});\n// a\\b </script>";
    // The length is given because the first byte is zero: built from the bare literal, the string
    // would end there and be empty.
    const std::string wasm("\0asm\xff\x80", 6);
    const std::string shared = build_noise_script(
        "var w = __WORKLET__; var v = w + __WORKLET__; var b = '__WASM__', c = '__WASM__'; "
        "var on = __ENABLED__; var again = '__ENABLED__';",
        worklet, wasm);
    // The template has no quotes around __WORKLET__, so the JSON dump brings its own and escapes
    // the source into one string literal.
    const std::string quoted = json(worklet).dump();
    const std::string b64
        = QByteArray(wasm.data(), qsizetype(wasm.size())).toBase64().toStdString();
    EXPECT_EQ(shared,
        "var w = " + quoted + "; var v = w + " + quoted + "; var b = '" + b64 + "', c = '" + b64
            + "'; var on = __ENABLED__; var again = '__ENABLED__';");
    // The worklet's source comes back whole from its literal.
    EXPECT_EQ(json::parse(quoted).get<std::string>(), worklet);

    // The second __ENABLED__, the one in quotes, must survive, which shows that the replacement
    // stops after the first match.
    EXPECT_NE(noise_script_for_tab(shared, true).find("var on = true; var again = '__ENABLED__';"),
        std::string::npos);
    EXPECT_NE(
        noise_script_for_tab(shared, false).find("var on = false; var again = '__ENABLED__';"),
        std::string::npos);
    EXPECT_EQ(noise_script_for_tab("no switch here", true), "no switch here");
}

TEST(NoiseScript, TheToggleLeavesAPageWithoutTheScriptAlone)
{
    // On a page where the object is undefined the && stops before the assignment, which would
    // otherwise throw.
    EXPECT_EQ(
        noise_toggle_script(true), "window.__velokNoise && (window.__velokNoise.enabled = true);");
    EXPECT_EQ(noise_toggle_script(false),
        "window.__velokNoise && (window.__velokNoise.enabled = false);");
}

TEST(MicPages, OnlyAChangeOfTheSetIsReported)
{
    velok::test::TempFolder temp;
    auto ports = std::make_shared<test::FakePorts>();
    auto state = load_voice_state(temp.path().toStdString(), ports);
    struct Step
    {
        std::uint32_t tab;
        bool active;
        // No value means the call must send no event; otherwise this is the payload, true while
        // some tab is still in the set.
        std::optional<bool> reported;
    };
    const Step steps[] = {
        { 1, true, true }, // the first page takes the microphone
        { 1, true, std::nullopt }, // again: no change
        { 2, true, true },
        { 1, false, true }, // tab 2 still holds it
        { 1, false, std::nullopt }, // not in the set
        { 2, false, false }, // nobody holds it now
        { 7, false, std::nullopt },
    };
    for (const Step &s : steps) {
        // Events pile up over the steps, so each step is judged by the growth since this count.
        const std::size_t before = ports->events().size();
        set_mic_state(*state, s.tab, s.active);
        const auto events = ports->events();
        if (!s.reported) {
            EXPECT_EQ(events.size(), before) << "tab " << s.tab << " active " << s.active;
            continue;
        }
        // This has to be an ASSERT, as back() on an empty list is undefined.
        ASSERT_EQ(events.size(), before + 1) << "tab " << s.tab << " active " << s.active;
        EXPECT_EQ(events.back().event, "ui-only mic:update");
        EXPECT_EQ(events.back().payload, json(*s.reported));
    }
    EXPECT_TRUE(state->mic_pages.lock()->empty());
}

TEST(PageStates, AStateTheScriptNeverSaysIsDroppedAtTheRelay)
{
    velok::test::TempFolder temp;
    auto ports = std::make_shared<test::FakePorts>();
    auto state = load_voice_state(temp.path().toStdString(), ports);
    // The relay compares the sender's label with the session's tab, so without a session even a
    // good state would be dropped.
    state->session.lock()->emplace();
    (*state->session.lock())->tab = 1;
    relay_voice_page_state(*state, "tab-1", json("<img src=x onerror=alert(1)>"));
    relay_voice_page_state(*state, "tab-1", json(42));
    // The word itself is fine in these two calls; it is dropped for its sender, another tab and
    // then a label that is no tab.
    relay_voice_page_state(*state, "tab-2", json("paused"));
    relay_voice_page_state(*state, "ui", json("paused"));
    EXPECT_TRUE(ports->events().empty());
    relay_voice_page_state(*state, "tab-1", json("paused"));
    ASSERT_EQ(ports->events().size(), 1u);
    EXPECT_EQ(ports->events()[0].event, "voice:page");
    EXPECT_EQ(ports->events()[0].payload, (json { { "state", "paused" }, { "tab", 1 } }));
}

TEST(PageStates, OnlyTheScriptsOwnWordsPass)
{
    // The match is exact, so another case or a trailing blank fails. The last two refused words
    // are names that ordinary JavaScript objects inherit.
    for (const char *s :
        { "capturing", "silent", "paused", "nomedia", "blocked", "suspended", "unsupported" })
        EXPECT_TRUE(known_page_state(s)) << s;
    for (const char *s : { "", "Capturing", "capturing ", "<img src=x onerror=alert(1)>",
             "constructor", "__proto__" })
        EXPECT_FALSE(known_page_state(s)) << s;
}

} // namespace
} // namespace velok::speech
