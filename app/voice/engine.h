#pragma once

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "voice/backends.h"
#include "voice/frames.h"
#include "voice/speech.h"

namespace velok::voice {

// What the engine takes from the system it runs on.
struct EngineHost
{
    std::string temp_root; // where the private folder for the detector's model is made
    long pid = 0;
    unsigned processors = 0; // 0 when unknown
    std::string_view detector_model;
};

// The host of the running process: $TMPDIR (else /tmp), its pid and processor count.
EngineHost current_host(std::string_view detector_model);

// Start-up, the frame loop and the shutdown; a failure's text names each cause after ": ".
core::Result<void> run_engine(
    Backends &backends, std::FILE *in, FrameOutput &output, const EngineHost &host);

// What a 'T' frame asks for: the "translated" event to write and the text to speak; none for a
// frame that is dropped (not JSON, nested too deep, not an object, no text once trimmed).
struct TextFrame
{
    Event event;
    SpeechJob job;
};
std::optional<TextFrame> read_text_frame(std::string_view payload);

// Runs the engine and turns a start-up failure into the fatal event; the exit code.
int engine_main(Backends &backends, std::FILE *in, FrameOutput &output, const EngineHost &host);

} // namespace velok::voice
