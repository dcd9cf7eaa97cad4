#pragma once

#include <string>

#include "core/result.h"

namespace velok::voice {

// Whether a model path names an existing regular file. A folder, a device or a pipe is not one
// (reading it could block or never end), nor a path with a NUL inside: the speech library would
// open it cut short at the NUL, a file nobody named.
bool model_path_exists(const std::string &path);

// The speech library ends the whole process, beyond any catch, when a model lacks metadata it
// reads or a token table is malformed, and crashes later on a model of another kind. These
// checks come first; each failure names the file and what is wrong with it. A file that cannot
// be read as a model at all is left to the library, which reports that itself.
core::Result<void> check_whisper_encoder(const std::string &path);
core::Result<void> check_whisper_decoder(const std::string &path);
core::Result<void> check_whisper_tokens(const std::string &path);
core::Result<void> check_piper_voice(const std::string &path);
core::Result<void> check_piper_tokens(const std::string &path);
core::Result<void> check_speaker_model(const std::string &path);

} // namespace velok::voice
