/*
 * Embeds the voice activity model's bytes in the program's read-only data at assembly time and
 * exposes them as a view, with no file to open and no copy.
 */
#include "voice/silero_model.h"

// The model's path comes from the build, which checks its checksum.
#ifndef VELOK_SILERO_MODEL
#error "VELOK_SILERO_MODEL must name the voice activity model"
#endif

asm(".section .rodata\n"
    ".balign 16\n"
    ".globl velok_silero_model_begin\n"
    "velok_silero_model_begin:\n"
    ".incbin \"" VELOK_SILERO_MODEL "\"\n"
    ".globl velok_silero_model_end\n"
    "velok_silero_model_end:\n"
    ".previous\n");

// Declared as arrays so that the names themselves are addresses; their difference is the model's
// length.
extern "C" const char velok_silero_model_begin[];
extern "C" const char velok_silero_model_end[];

namespace velok::voice {

std::string_view silero_model()
{
    return std::string_view(velok_silero_model_begin,
        static_cast<size_t>(velok_silero_model_end - velok_silero_model_begin));
}

} // namespace velok::voice
