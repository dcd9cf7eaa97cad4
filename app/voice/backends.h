#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/result.h"
#include "voice/config.h"

namespace velok::voice {

// The engine's models behind small interfaces: the speech library in the program, fakes in
// the tests that drive the workers and the frame loop.

struct DetectorParams
{
    std::string model;
    float threshold = 0.5f;
    float min_silence = 0.5f;
    float min_speech = 0.25f;
    int32_t window_size = 512;
    float max_speech = 8.0f;
    int32_t sample_rate = 16000;
    int32_t threads = 1;
    float buffer_seconds = 60.0f;
};

struct DetectedSegment
{
    int64_t start = 0; // sample index
    std::vector<float> samples;
};

class VoiceDetector
{
public:
    virtual ~VoiceDetector() = default;
    virtual void accept(const float *samples, int32_t count) = 0;
    virtual bool empty() = 0;
    // The oldest finished segment; only called when not empty().
    virtual DetectedSegment front() = 0;
    // Removes the oldest finished segment; only called when not empty().
    virtual void pop() = 0;
    virtual void flush() = 0;
    virtual void clear() = 0;
};

struct Transcript
{
    std::string text;
    std::string lang;
};

class SpeechRecognizer
{
public:
    virtual ~SpeechRecognizer() = default;
    virtual Transcript decode(const std::vector<float> &samples) = 0;
};

class EmbeddingExtractor
{
public:
    virtual ~EmbeddingExtractor() = default;
    // The voice print of 16 kHz samples, or none when the model cannot give one.
    virtual std::optional<std::vector<float>> compute(const std::vector<float> &samples) = 0;
};

struct SynthesizedAudio
{
    std::vector<float> samples;
    int32_t sample_rate = 0;
};

class Synthesizer
{
public:
    virtual ~Synthesizer() = default;
    virtual core::Result<SynthesizedAudio> generate(
        const std::string &text, int32_t speaker_id, float speed)
        = 0;
};

// A sequence-to-sequence model over token strings: one source with its target prefix in, the
// hypotheses out.
class SequenceTranslator
{
public:
    virtual ~SequenceTranslator() = default;
    virtual core::Result<std::vector<std::vector<std::string>>> translate(
        const std::vector<std::string> &source, const std::vector<std::string> &target_prefix,
        size_t beam, float repetition_penalty)
        = 0;
};

class Backends
{
public:
    virtual ~Backends() = default;
    virtual core::Result<std::unique_ptr<VoiceDetector>> create_detector(const DetectorParams &)
        = 0;
    // `language` is empty for automatic detection.
    virtual core::Result<std::unique_ptr<SpeechRecognizer>> create_recognizer(
        const AsrConfig &asr, const std::string &language, int32_t threads)
        = 0;
    virtual core::Result<std::unique_ptr<EmbeddingExtractor>> create_extractor(
        const std::string &model, int32_t threads)
        = 0;
    // Whether a voice's files are of the kind the synthesiser reads, before the library sees
    // them.
    virtual core::Result<void> check_voice(const TtsConfig &voice) = 0;
    virtual core::Result<std::unique_ptr<Synthesizer>> create_synthesizer(
        const TtsConfig &voice, int32_t threads)
        = 0;
    virtual core::Result<std::unique_ptr<SequenceTranslator>> create_translator(
        const std::string &dir, int32_t threads)
        = 0;
};

} // namespace velok::voice
