#pragma once

#include <string>
#include <string_view>

namespace velok::speech {

// The noise suppression page script shared by every tab: every "__WORKLET__" becomes the
// worklet's source as a JavaScript string, every "__WASM__" the Base64 of its binary. The
// switch ("__ENABLED__") stays for each tab to fill in.
std::string build_noise_script(
    std::string_view page_template, std::string_view worklet, std::string_view wasm);
// The shared script with its first "__ENABLED__" set for one tab view.
std::string noise_script_for_tab(std::string shared, bool enabled);
// Switches the filter of a page already open (a page without the script ignores it).
std::string noise_toggle_script(bool enabled);

// The capture states the page voice script reports; anything else is dropped at the relay.
bool known_page_state(std::string_view state);

} // namespace velok::speech
