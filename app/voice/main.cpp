// velok-voice: speech in, events and speech out, over frames on standard input and output.
#include <cstdio>

#include "voice/engine.h"
#include "voice/sherpa_api.h"
#include "voice/sherpa_backends.h"
#include "voice/silero_model.h"

int main()
{
    velok::voice::SherpaBackends backends(velok::voice::sherpa::program_folder());
    velok::voice::FrameOutput output(stdout);
    return velok::voice::engine_main(
        backends, stdin, output, velok::voice::current_host(velok::voice::silero_model()));
}
