#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/result.h"
#include "voice/backends.h"

namespace velok::voice {

// Local translation lives in a module beside the program that carries CTranslate2; the engine
// opens it only for a configuration with a translation model, and a build without the library
// has no such file.
inline constexpr const char *kTranslationModuleFile = "velok-voice-mt.so";
inline constexpr const char *kTranslationModuleEntry = "velok_voice_create_translator";
// The program beside the engine that tells the main program and the tests whether the module
// opens, through its exit code (0: it does) and, when it does not, the reason on one line.
inline constexpr const char *kTranslationCheckProgram = "velok-voice-mt-check";

// The module's one entry: fills `translator`, or `error` with the library's message.
using CreateTranslatorEntry = bool (*)(const std::string &dir, int32_t threads,
    std::unique_ptr<SequenceTranslator> &translator, std::string &error);

// Opens the module in `folder` with every library it needs and finds its entry; the failure
// says why this computer cannot translate locally. Whatever opened stays loaded for the run:
// the translators it makes run its code.
core::Result<CreateTranslatorEntry> open_translation_module(const std::string &folder);

} // namespace velok::voice
