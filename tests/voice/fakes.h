#pragma once

#include <condition_variable>
#include <cstdio>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "voice/backends.h"
#include "voice/frames.h"

namespace velok::voice::test {

// Frames written by the engine, read back from memory.
class CapturedOutput
{
public:
    CapturedOutput();
    ~CapturedOutput();
    FrameOutput &output() { return *m_output; }
    // Every frame so far, in order.
    std::vector<Frame> frames();
    // The events (kind 'E'), parsed.
    std::vector<Event> events();
    // The raw text of every event, in order.
    std::vector<std::string> event_texts();

private:
    char *m_buffer = nullptr;
    size_t m_size = 0;
    std::FILE *m_file = nullptr;
    std::unique_ptr<FrameOutput> m_output;
};

// An input stream over bytes.
class MemoryInput
{
public:
    explicit MemoryInput(std::string bytes);
    ~MemoryInput();
    std::FILE *file() { return m_file; }
    // The reader has taken every byte (safe from another thread: the stream locks itself).
    bool read_to_end();

private:
    std::string m_bytes;
    std::FILE *m_file = nullptr;
};

std::string audio_payload(const std::vector<float> &samples);
// `seconds` of a constant level: above 0.5 the fake detector hears speech.
std::vector<float> level(float value, double seconds);

// Speech is any window whose first sample is above 0.5; a segment ends after one quiet window.
class FakeDetector : public VoiceDetector
{
public:
    void accept(const float *samples, int32_t count) override;
    bool empty() override { return m_done.empty(); }
    DetectedSegment front() override { return m_done.front(); }
    void pop() override;
    void flush() override;
    void clear() override;

    std::vector<int32_t> accepted; // sizes of every call
    int pops_when_empty = 0;

private:
    int64_t m_position = 0;
    bool m_in_speech = false;
    DetectedSegment m_current;
    std::vector<DetectedSegment> m_done;
};

// Waits at each decode while `hold` is set, so that segments queue up behind it.
struct RecognizerScript
{
    std::mutex lock;
    std::condition_variable changed;
    bool hold = false;
    int decoded = 0;
    std::function<Transcript(const std::vector<float> &)> answer;

    void release();
};

class FakeBackends : public Backends
{
public:
    core::Result<std::unique_ptr<VoiceDetector>> create_detector(const DetectorParams &) override;
    core::Result<std::unique_ptr<SpeechRecognizer>> create_recognizer(
        const AsrConfig &asr, const std::string &language, int32_t threads) override;
    core::Result<std::unique_ptr<EmbeddingExtractor>> create_extractor(
        const std::string &model, int32_t threads) override;
    core::Result<void> check_voice(const TtsConfig &voice) override;
    core::Result<std::unique_ptr<Synthesizer>> create_synthesizer(
        const TtsConfig &voice, int32_t threads) override;
    core::Result<std::unique_ptr<SequenceTranslator>> create_translator(
        const std::string &dir, int32_t threads) override;

    // What start-up asked for, in order ("detector", "recognizer:<language>:<threads>", ...).
    std::vector<std::string> calls;
    DetectorParams detector_params;
    std::string detector_model_seen; // the model file's content when the detector was made
    unsigned detector_folder_mode = 0; // permission bits of the folder holding it
    std::map<std::string, std::string> failures; // call kind (or "check:<model>") -> reason
    RecognizerScript recognizer;
    // Synthesised speech: one sample per byte of text at this rate.
    int32_t synth_rate = 16000;
    std::vector<std::string> spoken; // "<model>|<speaker id>|<speed>|<text>"
    // Called with each text synthesised, before its speech is given back.
    std::function<void(const std::string &)> on_speak;
    std::function<std::unique_ptr<SequenceTranslator>()> translator_factory;
    std::mutex spoken_lock;
};

} // namespace velok::voice::test
