#pragma once

namespace velok::agent {

// Binds the chat stream, the model list, the chat store and the file commands.
void register_agent_commands();

} // namespace velok::agent
