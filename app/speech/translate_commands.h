#pragma once

#include <cstdint>

namespace velok::speech {

// Binds the selection, text and page translation commands, and lets the tab's context menu
// know which pages are shown translated.
void register_translate_commands();

// A new document started loading in the tab: its page is no longer the translated one.
void forget_translated_page(std::uint32_t tab);

} // namespace velok::speech
