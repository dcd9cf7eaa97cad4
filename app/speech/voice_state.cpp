/*
 * Creates the shared voice state around the given models path and ports; its other members keep
 * their defaults.
 */
#include "speech/voice_state.h"

#include "os/child_process.h"

namespace velok::speech {

std::shared_ptr<VoiceState> load_voice_state(
    std::filesystem::path models, std::shared_ptr<VoicePorts> ports)
{
    auto state = std::make_shared<VoiceState>();
    state->models = std::move(models);
    state->ports = std::move(ports);
    return state;
}

} // namespace velok::speech
