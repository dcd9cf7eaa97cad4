/*
 * Lets the engine's code run without real pipes or models: its streams live in memory, and its
 * backends answer by simple rules and scripts. Frames the engine writes gather in a growing
 * buffer, which is parsed again from its start whenever a test asks for them. FakeBackends notes
 * each create call before deciding whether it fails. The recogniser and synthesisers it hands out
 * refer back to it, so it must outlive them.
 */
#include "fakes.h"

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sys/stat.h>

namespace velok::voice::test {

CapturedOutput::CapturedOutput()
{
    // The stream brings m_buffer and m_size up to date at a flush or close and may move the buffer
    // as it grows, so neither can be relied on before a flush.
    m_file = open_memstream(&m_buffer, &m_size);
    m_output = std::make_unique<FrameOutput>(m_file);
}

CapturedOutput::~CapturedOutput()
{
    // The writer goes before the stream it was given, and the buffer last: closing the stream
    // still uses it, and only then is it ours to free.
    m_output.reset();
    std::fclose(m_file);
    std::free(m_buffer);
}

std::vector<Frame> CapturedOutput::frames()
{
    std::fflush(m_file);
    std::string bytes(m_buffer, m_size);
    MemoryInput input(bytes);
    std::vector<Frame> out;
    // Ends at the first failed read, whether the bytes ran out or the last frame is cut short; a
    // partial frame is left out.
    while (auto frame = read_frame(input.file()))
        out.push_back(std::move(*frame));
    return out;
}

std::vector<Event> CapturedOutput::events()
{
    std::vector<Event> out;
    for (const auto &frame : frames()) {
        if (frame.kind == 'E')
            out.push_back(Event::parse(frame.payload));
    }
    return out;
}

std::vector<std::string> CapturedOutput::event_texts()
{
    std::vector<std::string> out;
    for (const auto &frame : frames()) {
        if (frame.kind == 'E')
            out.push_back(frame.payload);
    }
    return out;
}

MemoryInput::MemoryInput(std::string bytes)
    : m_bytes(std::move(bytes))
{
    // fmemopen refuses a zero size; an empty stream is one that ends at once.
    m_file = m_bytes.empty() ? std::fopen("/dev/null", "rb")
                             : fmemopen(m_bytes.data(), m_bytes.size(), "rb");
}

MemoryInput::~MemoryInput()
{
    std::fclose(m_file);
}

bool MemoryInput::read_to_end()
{
    return m_bytes.empty() || std::ftell(m_file) == long(m_bytes.size());
}

std::string audio_payload(const std::vector<float> &samples)
{
    std::string out(samples.size() * 4, '\0');
    std::memcpy(out.data(), samples.data(), out.size());
    return out;
}

std::vector<float> level(float value, double seconds)
{
    return std::vector<float>(static_cast<size_t>(std::lround(seconds * 16000)), value);
}

// A segment starts at the position before its first loud window and leaves out the quiet window
// that ends it. With windows of 512 samples, quiet, loud, loud, quiet gives one segment at 512
// with 1024 samples. An empty window counts as quiet, and its samples are not read.
void FakeDetector::accept(const float *samples, int32_t count)
{
    accepted.push_back(count);
    const bool speech = count > 0 && samples[0] > 0.5f;
    if (speech) {
        if (!m_in_speech) {
            m_in_speech = true;
            m_current = DetectedSegment { m_position, {} };
        }
        m_current.samples.insert(m_current.samples.end(), samples, samples + count);
    } else if (m_in_speech) {
        m_in_speech = false;
        m_done.push_back(std::move(m_current));
    }
    m_position += count;
}

void FakeDetector::pop()
{
    if (m_done.empty()) {
        ++pops_when_empty;
        return;
    }
    m_done.erase(m_done.begin());
}

void FakeDetector::flush()
{
    if (m_in_speech) {
        m_in_speech = false;
        m_done.push_back(std::move(m_current));
    }
}

// Drops unfinished speech too, but m_position keeps counting, so later segments still start at
// their place in the whole stream.
void FakeDetector::clear()
{
    m_done.clear();
    m_in_speech = false;
}

void RecognizerScript::release()
{
    {
        // Changed under the lock, or a decoder between its check of hold and its sleep could miss
        // the wake-up.
        std::lock_guard guard(lock);
        hold = false;
    }
    changed.notify_all();
}

namespace {

class ScriptedRecognizer : public SpeechRecognizer
{
public:
    explicit ScriptedRecognizer(RecognizerScript &script)
        : m_script(script)
    { }

    Transcript decode(const std::vector<float> &samples) override
    {
        std::unique_lock guard(m_script.lock);
        m_script.changed.wait(guard, [this] { return !m_script.hold; });
        ++m_script.decoded;
        // The lock is still held, so an answer that calls release() would deadlock. The count is
        // already raised: the first decode without an answer gives "words 1".
        if (m_script.answer)
            return m_script.answer(samples);
        return Transcript { "words " + std::to_string(m_script.decoded), "en" };
    }

private:
    RecognizerScript &m_script;
};

class RecordingSynthesizer : public Synthesizer
{
public:
    RecordingSynthesizer(FakeBackends &owner, std::string model)
        : m_owner(owner)
        , m_model(std::move(model))
    { }

    core::Result<SynthesizedAudio> generate(
        const std::string &text, int32_t speaker_id, float speed) override
    {
        if (text == "fail")
            return core::fail("audio is null");
        {
            std::lock_guard guard(m_owner.spoken_lock);
            // to_string writes a float with six decimals, so speed 1 is recorded as "1.000000".
            m_owner.spoken.push_back(m_model + "|" + std::to_string(speaker_id) + "|"
                + std::to_string(speed) + "|" + text);
        }
        // Called outside the lock, so the callback may itself take spoken_lock; its text is
        // already recorded by then.
        if (m_owner.on_speak)
            m_owner.on_speak(text);
        return SynthesizedAudio { std::vector<float>(text.size(), 0.25f), m_owner.synth_rate };
    }

private:
    FakeBackends &m_owner;
    std::string m_model;
};

class SilentExtractor : public EmbeddingExtractor
{
public:
    std::optional<std::vector<float>> compute(const std::vector<float> &) override
    {
        return std::nullopt;
    }
};

} // namespace

core::Result<std::unique_ptr<VoiceDetector>> FakeBackends::create_detector(const DetectorParams &p)
{
    calls.push_back("detector");
    detector_params = p;
    std::ifstream in(p.model, std::ios::binary);
    detector_model_seen.assign(std::istreambuf_iterator<char>(in), {});
    struct stat folder
    {
    };
    if (stat(std::filesystem::path(p.model).parent_path().c_str(), &folder) == 0)
        detector_folder_mode = folder.st_mode & 07777;
    // The count comes first because operator[] would add an empty reason for a missing key, and
    // later calls would then fail.
    if (failures.count("detector"))
        return core::fail(failures["detector"]);
    return std::unique_ptr<VoiceDetector>(std::make_unique<FakeDetector>());
}

core::Result<std::unique_ptr<SpeechRecognizer>> FakeBackends::create_recognizer(
    const AsrConfig &, const std::string &language, int32_t threads)
{
    calls.push_back("recognizer:" + language + ":" + std::to_string(threads));
    if (failures.count("recognizer"))
        return core::fail(failures["recognizer"]);
    return std::unique_ptr<SpeechRecognizer>(std::make_unique<ScriptedRecognizer>(recognizer));
}

core::Result<std::unique_ptr<EmbeddingExtractor>> FakeBackends::create_extractor(
    const std::string &, int32_t threads)
{
    calls.push_back("extractor:" + std::to_string(threads));
    if (failures.count("extractor"))
        return core::fail(failures["extractor"]);
    return std::unique_ptr<EmbeddingExtractor>(std::make_unique<SilentExtractor>());
}

core::Result<void> FakeBackends::check_voice(const TtsConfig &voice)
{
    if (failures.count("check:" + voice.model))
        return core::fail(failures["check:" + voice.model]);
    return {};
}

core::Result<std::unique_ptr<Synthesizer>> FakeBackends::create_synthesizer(
    const TtsConfig &voice, int32_t threads)
{
    calls.push_back("voice:" + voice.model + ":" + std::to_string(threads));
    if (failures.count("voice:" + voice.model))
        return core::fail(failures["voice:" + voice.model]);
    return std::unique_ptr<Synthesizer>(std::make_unique<RecordingSynthesizer>(*this, voice.model));
}

core::Result<std::unique_ptr<SequenceTranslator>> FakeBackends::create_translator(
    const std::string &, int32_t threads)
{
    calls.push_back("translator:" + std::to_string(threads));
    // A listed failure wins over the factory; with neither, the call fails with a fixed reason.
    if (translator_factory && !failures.count("translator"))
        return translator_factory();
    return core::fail(failures.count("translator") ? failures["translator"] : "no translator here");
}

} // namespace velok::voice::test
