#pragma once

#include <memory>

#include "speech/voice_state.h"

namespace velok::host {
class AppHost;
}

namespace velok::speech {

// The voice features' ports over the program's tabs, web views and settings.
std::shared_ptr<VoicePorts> program_voice_ports(host::AppHost &app);

} // namespace velok::speech
