#pragma once

#include <QString>

namespace velok::host {
class AppHost;
}
namespace velok::kernel {
struct AppState;
}

namespace velok::speech {

// Binds the voice commands, the settings' voice rules and the snapshot's microphone member.
void register_speech_commands();

// The voice part of the state at start-up: the models folder, the ports, and the stored voice
// record read and written back in its own form (a bad value costs only itself).
void setup_voice_state(host::AppHost &app, kernel::AppState &state, const QString &models_dir);

} // namespace velok::speech
