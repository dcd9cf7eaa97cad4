// velok-voice: speech in, events and speech out, over frames on standard input and output.
#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "voice/engine.h"
#include "voice/sherpa_api.h"
#include "voice/sherpa_backends.h"
#include "voice/silero_model.h"

int main()
{
    // The engine's thread count governs local translation. OpenBLAS, which the translation
    // module brings in, would otherwise start a pool of one thread per core of its own the
    // moment it is loaded; set now, while the engine has no other thread that could read the
    // environment.
    setenv("OPENBLAS_NUM_THREADS", "1", 1);
    // A main program that stops reading must not end the engine: writes then fail and are
    // ignored, and the engine runs on until its input ends.
    std::signal(SIGPIPE, SIG_IGN);
    velok::voice::SherpaBackends backends(velok::voice::sherpa::program_folder());
    velok::voice::FrameOutput output(stdout);
    return velok::voice::engine_main(
        backends, stdin, output, velok::voice::current_host(velok::voice::silero_model()));
}
