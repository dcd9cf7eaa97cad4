#pragma once

namespace velok::history {

// Binds the history, download and clearing commands.
void register_history_commands();

} // namespace velok::history
