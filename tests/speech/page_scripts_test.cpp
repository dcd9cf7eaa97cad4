// The noise suppression script put together for the tabs, the microphone set behind the noise
// button, and the page states the relay lets through.
#include <QByteArray>

#include <gtest/gtest.h>

#include "core/json.h"
#include "speech/page_scripts.h"

namespace velok::speech {
namespace {

TEST(NoiseScript, WorkletAndBinaryGoEverywhereTheSwitchOnlyIntoTheFirstPlace)
{
    // A worklet with quotes, a backslash, a line break and a closing script tag; a binary with
    // a zero byte and high bytes.
    const std::string worklet = "registerProcessor(\"x\", class {});\n// a\\b </script>";
    const std::string wasm("\0asm\xff\x80", 6);
    const std::string shared = build_noise_script(
        "var w = __WORKLET__; var v = w + __WORKLET__; var b = '__WASM__', c = '__WASM__'; "
        "var on = __ENABLED__; var again = '__ENABLED__';",
        worklet, wasm);
    const std::string quoted = json(worklet).dump();
    const std::string b64
        = QByteArray(wasm.data(), qsizetype(wasm.size())).toBase64().toStdString();
    EXPECT_EQ(shared,
        "var w = " + quoted + "; var v = w + " + quoted + "; var b = '" + b64 + "', c = '" + b64
            + "'; var on = __ENABLED__; var again = '__ENABLED__';");
    // The worklet's source comes back whole from its literal.
    EXPECT_EQ(json::parse(quoted).get<std::string>(), worklet);

    EXPECT_NE(noise_script_for_tab(shared, true).find("var on = true; var again = '__ENABLED__';"),
        std::string::npos);
    EXPECT_NE(
        noise_script_for_tab(shared, false).find("var on = false; var again = '__ENABLED__';"),
        std::string::npos);
    EXPECT_EQ(noise_script_for_tab("no switch here", true), "no switch here");
}

TEST(NoiseScript, TheToggleLeavesAPageWithoutTheScriptAlone)
{
    EXPECT_EQ(
        noise_toggle_script(true), "window.__velokNoise && (window.__velokNoise.enabled = true);");
    EXPECT_EQ(noise_toggle_script(false),
        "window.__velokNoise && (window.__velokNoise.enabled = false);");
}

TEST(MicPages, OnlyAChangeOfTheSetIsReported)
{
    core::Locked<std::set<std::uint32_t>> pages;
    struct Step
    {
        std::uint32_t tab;
        bool active;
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
    for (const Step &s : steps)
        EXPECT_EQ(set_mic_state(pages, s.tab, s.active), s.reported)
            << "tab " << s.tab << " active " << s.active;
    EXPECT_TRUE(pages.lock()->empty());
}

TEST(PageStates, OnlyTheScriptsOwnWordsPass)
{
    for (const char *s :
        { "capturing", "silent", "paused", "nomedia", "blocked", "suspended", "unsupported" })
        EXPECT_TRUE(known_page_state(s)) << s;
    for (const char *s : { "", "Capturing", "capturing ", "<img src=x onerror=alert(1)>",
             "constructor", "__proto__" })
        EXPECT_FALSE(known_page_state(s)) << s;
}

} // namespace
} // namespace velok::speech
