/*
 * Declares the recognition worker and the two per-segment steps it chooses between, with the state
 * they need. RecognitionWork is moved into the worker and owns the models, while the queues and
 * the output are only borrowed.
 */
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "voice/backends.h"
#include "voice/config.h"
#include "voice/frames.h"
#include "voice/segments.h"
#include "voice/speakers.h"
#include "voice/speech.h"
#include "voice/translator.h"

namespace velok::voice {

// What the recognition worker holds outside test mode.
struct Recognizer
{
    std::unique_ptr<SpeakerTracker> tracker;
    std::string source;
    std::string target;
    // When null, a segment ends after its "heard" event and no speech is queued.
    std::unique_ptr<LocalTranslator> translator;
    std::unique_ptr<SpeechRecognizer> whisper;
};

struct RecognitionWork
{
    std::unique_ptr<Recognizer> recognizer; // none in test mode
    std::unique_ptr<SpeakerTracker> test_tracker;
    Config config;
    // These three are dereferenced unchecked, so they must be set and outlive the worker.
    SegmentQueue *segments = nullptr;
    SpeechQueue *speech = nullptr;
    FrameOutput *output = nullptr;
};

void recognize_segment(
    Recognizer &recognizer, const Segment &segment, SpeechQueue &speech, FrameOutput &output);

void test_phrase(uint64_t n, const Segment &segment, SpeakerTracker *tracker, const Config &config,
    SpeechQueue &speech, FrameOutput &output);

void recognition_worker(RecognitionWork work);

} // namespace velok::voice
