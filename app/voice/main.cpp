// velok-voice: speech in, events and speech out, over frames on standard input and output.
#include <csignal>
#include <cstdio>

#include "voice/engine.h"
#include "voice/sherpa_api.h"
#include "voice/sherpa_backends.h"
#include "voice/silero_model.h"

int main()
{
    // A main program that stops reading must not end the engine: writes then fail and are
    // ignored, and the engine runs on until its input ends.
    std::signal(SIGPIPE, SIG_IGN);
    velok::voice::SherpaBackends backends(velok::voice::sherpa::program_folder());
    velok::voice::FrameOutput output(stdout);
    return velok::voice::engine_main(
        backends, stdin, output, velok::voice::current_host(velok::voice::silero_model()));
}
