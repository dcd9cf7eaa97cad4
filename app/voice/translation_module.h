#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "voice/backends.h"

namespace velok::voice {

// Local translation lives in a module beside the program that carries CTranslate2; the engine
// opens it only for a configuration with a translation model, and a build without the library
// has no such file.
inline constexpr const char *kTranslationModuleFile = "velok-voice-mt.so";
inline constexpr const char *kTranslationModuleEntry = "velok_voice_create_translator";

// The module's one entry: fills `translator`, or `error` with the library's message.
using CreateTranslatorEntry = bool (*)(const std::string &dir, int32_t threads,
    std::unique_ptr<SequenceTranslator> &translator, std::string &error);

} // namespace velok::voice
