// velok-voice-mt-check: whether the engine beside it can translate on the computer. It opens
// the translation module as the engine would, and ends with 0 when it opens, else with 1 and
// the reason on one line of its output.
#include <cstdio>
#include <cstdlib>

#include "voice/sherpa_api.h"
#include "voice/translation_module.h"

int main()
{
    // As in the engine: OpenBLAS would start a thread per core the moment it is loaded.
    setenv("OPENBLAS_NUM_THREADS", "1", 1);
    const auto opened
        = velok::voice::open_translation_module(velok::voice::sherpa::program_folder());
    if (!opened) {
        std::printf("%s\n", opened.error().c_str());
        return 1;
    }
    return 0;
}
