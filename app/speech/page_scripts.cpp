/*
 * Builds JavaScript source by filling placeholders in a template, and checks the state names that
 * pages report. The costly part, with the worklet and the binary, is built first and shared; the
 * on/off switch is filled in later on a copy.
 */
#include "speech/page_scripts.h"

#include <QByteArray>

#include <array>

#include "core/json.h"

namespace velok::speech {

namespace {

void replace_all(std::string &text, std::string_view what, std::string_view with)
{
    // The search goes on behind the inserted text, so a replacement that contains the placeholder
    // itself is not expanded again and the loop ends.
    for (std::size_t at = text.find(what); at != std::string::npos;
         at = text.find(what, at + with.size()))
        text.replace(at, what.size(), with);
}

} // namespace

std::string build_noise_script(
    std::string_view page_template, std::string_view worklet, std::string_view wasm)
{
    std::string script(page_template);
    // JSON's escapes are JavaScript's; U+2028 and U+2029 are legal in string literals since
    // ES2019, which the engine follows.
    replace_all(script, "__WORKLET__", json(std::string(worklet)).dump());
    // Base64 has no quotes or backslashes and needs no escaping, but unlike dump() above it brings
    // no quotes of its own.
    const QByteArray b64 = QByteArray(wasm.data(), qsizetype(wasm.size())).toBase64();
    replace_all(script, "__WASM__", std::string_view(b64.constData(), std::size_t(b64.size())));
    return script;
}

std::string noise_script_for_tab(std::string shared, bool enabled)
{
    constexpr std::string_view placeholder = "__ENABLED__";
    if (const auto at = shared.find(placeholder); at != std::string::npos)
        shared.replace(at, placeholder.size(), enabled ? "true" : "false");
    return shared;
}

std::string noise_toggle_script(bool enabled)
{
    return std::string("window.__velokNoise && (window.__velokNoise.enabled = ")
        + (enabled ? "true" : "false") + ");";
}

bool known_page_state(std::string_view state)
{
    static constexpr std::array<std::string_view, 7> states
        = { "capturing", "silent", "paused", "nomedia", "blocked", "suspended", "unsupported" };
    // The match is exact, so "Silent" is not known.
    for (const auto s : states)
        if (s == state)
            return true;
    return false;
}

} // namespace velok::speech
