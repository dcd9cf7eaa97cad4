/*
 * Implements the voice backends on top of the speech library's function table. Each create method
 * for a speech model loads the table, fills a zeroed config, and runs the library's constructor
 * under create_guarded, which turns exceptions and null handles into error results. The handle
 * then moves into a small adapter class that owns it, copies results into standard containers and
 * releases the library's objects. Translation goes through a separate module and shares only the
 * folder.
 */
#include "voice/sherpa_backends.h"

#include <exception>
#include <string>

#include "voice/model_checks.h"
#include "voice/onnx_metadata.h"
#include "voice/sherpa_api.h"
#include "voice/translation_module.h"

namespace velok::voice {

namespace {

using core::Result;
using sherpa::Api;

// Owns the detector handle and destroys it with itself; the function table is only borrowed and
// lives as long as the process. Usual use is accept, then front and pop while empty() is false,
// with flush at the end of the audio.
class SherpaDetector : public VoiceDetector
{
public:
    SherpaDetector(const Api *api, const sherpa::Vad *vad)
        : m_api(api)
        , m_vad(vad)
    { }
    ~SherpaDetector() override { m_api->DestroyVoiceActivityDetector(m_vad); }

    void accept(const float *samples, int32_t count) override
    {
        m_api->VoiceActivityDetectorAcceptWaveform(m_vad, samples, count);
    }
    bool empty() override { return m_api->VoiceActivityDetectorEmpty(m_vad) != 0; }
    // Copies the oldest segment out of library memory and releases the library's object. The
    // segment stays queued until pop(), so calling front() twice reads the same one. If the
    // library returns null, the caller gets a default DetectedSegment.
    DetectedSegment front() override
    {
        DetectedSegment found;
        const sherpa::SpeechSegment *segment = m_api->VoiceActivityDetectorFront(m_vad);
        if (!segment)
            return found;
        found.start = segment->start;
        // A segment without usable samples still reports its start, with an empty sample list.
        if (segment->samples && segment->n > 0)
            found.samples.assign(segment->samples, segment->samples + segment->n);
        m_api->DestroySpeechSegment(segment);
        return found;
    }
    void pop() override
    {
        // Popping an empty detector corrupts the library's heap.
        if (!empty())
            m_api->VoiceActivityDetectorPop(m_vad);
    }
    void flush() override { m_api->VoiceActivityDetectorFlush(m_vad); }
    void clear() override { m_api->VoiceActivityDetectorClear(m_vad); }

private:
    const Api *m_api;
    const sherpa::Vad *m_vad;
};

// Owns one recogniser and opens a new stream for each decode, so no audio carries over from one
// call to the next.
class SherpaRecognizer : public SpeechRecognizer
{
public:
    SherpaRecognizer(const Api *api, const sherpa::OfflineRecognizer *recognizer)
        : m_api(api)
        , m_recognizer(recognizer)
    { }
    ~SherpaRecognizer() override { m_api->DestroyOfflineRecognizer(m_recognizer); }

    // Empty input, a stream that could not be created and a missing result all come back as an
    // empty Transcript, so the caller cannot tell them from speech without words.
    Transcript decode(const std::vector<float> &samples) override
    {
        Transcript out;
        if (samples.empty())
            return out;
        const sherpa::OfflineStream *stream = m_api->CreateOfflineStream(m_recognizer);
        if (!stream)
            return out;
        // The rate is fixed, so `samples` must already be 16 kHz; it matches
        // feat_config.sample_rate in create_recognizer.
        m_api->AcceptWaveformOffline(
            stream, 16000, samples.data(), static_cast<int32_t>(samples.size()));
        m_api->DecodeOfflineStream(m_recognizer, stream);
        if (const sherpa::OfflineRecognizerResult *result = m_api->GetOfflineStreamResult(stream)) {
            // Building a std::string from null is undefined, hence the tests. The text must be
            // copied before the result is destroyed on the lines below.
            out.text = result->text ? result->text : "";
            out.lang = result->lang ? result->lang : "";
            m_api->DestroyOfflineRecognizerResult(result);
        }
        m_api->DestroyOfflineStream(stream);
        return out;
    }

private:
    const Api *m_api;
    const sherpa::OfflineRecognizer *m_recognizer;
};

// Owns the speaker model and, like SherpaRecognizer, uses one stream per call.
class SherpaExtractor : public EmbeddingExtractor
{
public:
    SherpaExtractor(const Api *api, const sherpa::Extractor *extractor)
        : m_api(api)
        , m_extractor(extractor)
    { }
    ~SherpaExtractor() override { m_api->DestroySpeakerEmbeddingExtractor(m_extractor); }

    // Returns nullopt for empty input, when no stream is available, or when the model is not ready
    // or gives no vector. SpeakerTracker::identify then falls back to pitch and the previous
    // speaker.
    std::optional<std::vector<float>> compute(const std::vector<float> &samples) override
    {
        if (samples.empty())
            return std::nullopt;
        const sherpa::OnlineStream *stream
            = m_api->SpeakerEmbeddingExtractorCreateStream(m_extractor);
        if (!stream)
            return std::nullopt;
        m_api->OnlineStreamAcceptWaveform(
            stream, 16000, samples.data(), static_cast<int32_t>(samples.size()));
        // Readiness is asked only after the end of input is marked, since the stream would
        // otherwise still be waiting for more audio.
        m_api->OnlineStreamInputFinished(stream);
        std::optional<std::vector<float>> out;
        if (m_api->SpeakerEmbeddingExtractorIsReady(m_extractor, stream)) {
            const float *embedding
                = m_api->SpeakerEmbeddingExtractorComputeEmbedding(m_extractor, stream);
            if (embedding) {
                const int32_t dim = m_api->SpeakerEmbeddingExtractorDim(m_extractor);
                // The pointer has no length of its own, so the model's dimension bounds the copy.
                // A negative dimension becomes 0 and yields an empty vector instead of a reversed
                // range.
                out.emplace(embedding, embedding + std::max(dim, 0));
                m_api->SpeakerEmbeddingExtractorDestroyEmbedding(embedding);
            }
        }
        m_api->DestroyOnlineStream(stream);
        return out;
    }

private:
    const Api *m_api;
    const sherpa::Extractor *m_extractor;
};

class SherpaSynthesizer : public Synthesizer
{
public:
    SherpaSynthesizer(const Api *api, const sherpa::Tts *tts)
        : m_api(api)
        , m_tts(tts)
    { }
    ~SherpaSynthesizer() override { m_api->DestroyOfflineTts(m_tts); }

    // Failures found after the audio exists are noted in `problem` rather than returned at once,
    // so the single Destroy call below runs for good and bad audio alike. Zero samples with a
    // non-null pointer count as success and give an empty list.
    Result<SynthesizedAudio> generate(
        const std::string &text, int32_t speaker_id, float speed) override
    {
        const sherpa::GeneratedAudio *audio
            = m_api->OfflineTtsGenerate(m_tts, text.c_str(), speaker_id, speed);
        if (!audio)
            return core::fail("audio is null");
        std::string problem;
        SynthesizedAudio out;
        if (audio->n < 0)
            problem = "no samples found";
        else if (!audio->samples)
            problem = "audio samples are null";
        else
            out.samples.assign(audio->samples, audio->samples + audio->n);
        // Read before the release, because `audio` is gone after the next call.
        out.sample_rate = audio->sample_rate;
        m_api->DestroyOfflineTtsGeneratedAudio(audio);
        if (!problem.empty())
            return core::fail(problem);
        return out;
    }

private:
    const Api *m_api;
    const sherpa::Tts *m_tts;
};

// The library throws from its constructors on unreadable model files, and says nothing when it
// returns no object; both become the reason the caller reports.
template <class Handle, class Create>
Result<Handle> create_guarded(Create &&create, const char *null_reason)
{
    try {
        Handle handle = create();
        if (!handle)
            return core::fail(null_reason);
        return handle;
    } catch (const std::exception &e) {
        return core::fail(e.what());
    } catch (...) {
        // Something thrown that is not a std::exception carries no text, so the same reason as for
        // a null handle is reported.
        return core::fail(null_reason);
    }
}

} // namespace

// Answers false only when the metadata marks the model multilingual, carries a code list, and that
// list lacks the language. Unreadable metadata or a model not marked "1" gives true, so
// create_recognizer does not refuse on missing information.
bool whisper_knows_language(const std::string &encoder, const std::string &language)
{
    const auto metadata = read_onnx_metadata(encoder);
    if (!metadata)
        return true;
    const auto multilingual = metadata->find("is_multilingual");
    const auto codes = metadata->find("all_language_codes");
    if (multilingual == metadata->end() || multilingual->second != "1" || codes == metadata->end())
        return true;
    // Walks the comma-separated list without copying. For "en,de,fr" and "de": 0 to 2 is "en",
    // then start becomes 3 and 3 to 5 matches. Whole items are compared, so "d" does not match
    // "de".
    size_t start = 0;
    const std::string &list = codes->second;
    while (start <= list.size()) {
        size_t end = list.find(',', start);
        if (end == std::string::npos)
            end = list.size();
        if (list.compare(start, end - start, language) == 0)
            return true;
        // After the last item `end` equals the list's size, so this step passes it and ends the
        // loop.
        start = end + 1;
    }
    return false;
}

// The config borrows `p.model` by pointer, which holds because `p` outlives the create call. No
// model check precedes the library here, unlike in create_recognizer and create_extractor.
Result<std::unique_ptr<VoiceDetector>> SherpaBackends::create_detector(const DetectorParams &p)
{
    auto api = sherpa::load_api(m_folder);
    if (!api)
        return core::fail(api.error());
    sherpa::VadModelConfig config {};
    config.silero_vad.model = p.model.c_str();
    config.silero_vad.threshold = p.threshold;
    config.silero_vad.min_silence_duration = p.min_silence;
    config.silero_vad.min_speech_duration = p.min_speech;
    config.silero_vad.window_size = p.window_size;
    config.silero_vad.max_speech_duration = p.max_speech;
    config.sample_rate = p.sample_rate;
    config.num_threads = p.threads;
    config.provider = "cpu";
    config.debug = 0;
    const Api *a = *api;
    auto vad = create_guarded<const sherpa::Vad *>(
        [&] { return a->CreateVoiceActivityDetector(&config, p.buffer_seconds); },
        "the library could not create it");
    if (!vad)
        return core::fail(vad.error());
    return std::unique_ptr<VoiceDetector>(std::make_unique<SherpaDetector>(a, *vad));
}

// Cheap refusals come first: the three model files, then the language, and only then is the
// library opened. An empty language skips the language check and is passed on as an empty string.
Result<std::unique_ptr<SpeechRecognizer>> SherpaBackends::create_recognizer(
    const AsrConfig &asr, const std::string &language, int32_t threads)
{
    if (auto checked = check_whisper_encoder(asr.encoder); !checked)
        return core::fail(checked.error());
    if (auto checked = check_whisper_decoder(asr.decoder); !checked)
        return core::fail(checked.error());
    if (auto checked = check_whisper_tokens(asr.tokens); !checked)
        return core::fail(checked.error());
    // The library ends the process at the first decode for a language its model lacks.
    if (!language.empty() && !whisper_knows_language(asr.encoder, language))
        return core::fail("language " + language + " is not supported by the model");
    auto api = sherpa::load_api(m_folder);
    if (!api)
        return core::fail(api.error());
    // Zero-filling matters: members not set below, including the reserved blocks, reach the
    // library as zeros and null pointers.
    sherpa::OfflineRecognizerConfig config {};
    config.feat_config.sample_rate = 16000;
    config.feat_config.feature_dim = 512;
    config.model_config.whisper.encoder = asr.encoder.c_str();
    config.model_config.whisper.decoder = asr.decoder.c_str();
    config.model_config.whisper.language = language.c_str();
    config.model_config.whisper.task = "transcribe";
    config.model_config.whisper.tail_paddings = 0;
    config.model_config.tokens = asr.tokens.c_str();
    config.model_config.num_threads = threads;
    config.model_config.debug = 0;
    config.model_config.provider = "cpu";
    config.model_config.model_type = "";
    config.model_config.modeling_unit = "";
    config.model_config.bpe_vocab = "";
    config.decoding_method = "greedy_search";
    config.blank_penalty = 0;
    const Api *a = *api;
    auto recognizer = create_guarded<const sherpa::OfflineRecognizer *>(
        [&] { return a->CreateOfflineRecognizer(&config); }, "Failed to create recognizer");
    if (!recognizer)
        return core::fail(recognizer.error());
    return std::unique_ptr<SpeechRecognizer>(std::make_unique<SherpaRecognizer>(a, *recognizer));
}

// Checks the model file before loading the library, so a bad file is reported with the check's own
// reason and not the general one given to create_guarded.
Result<std::unique_ptr<EmbeddingExtractor>> SherpaBackends::create_extractor(
    const std::string &model, int32_t threads)
{
    if (auto checked = check_speaker_model(model); !checked)
        return core::fail(checked.error());
    auto api = sherpa::load_api(m_folder);
    if (!api)
        return core::fail(api.error());
    sherpa::SpeakerEmbeddingExtractorConfig config {};
    config.model = model.c_str();
    config.num_threads = threads;
    config.debug = 0;
    config.provider = "cpu";
    const Api *a = *api;
    auto extractor = create_guarded<const sherpa::Extractor *>(
        [&] { return a->CreateSpeakerEmbeddingExtractor(&config); },
        "the library could not load it");
    if (!extractor)
        return core::fail(extractor.error());
    return std::unique_ptr<EmbeddingExtractor>(std::make_unique<SherpaExtractor>(a, *extractor));
}

// Checks the model first and the tokens second, without opening the library. create_synthesizer
// does not repeat these checks, so callers who want their messages call this beforehand.
Result<void> SherpaBackends::check_voice(const TtsConfig &voice)
{
    if (auto checked = check_piper_voice(voice.model); !checked)
        return checked;
    return check_piper_tokens(voice.tokens);
}

Result<std::unique_ptr<Synthesizer>> SherpaBackends::create_synthesizer(
    const TtsConfig &voice, int32_t threads)
{
    auto api = sherpa::load_api(m_folder);
    if (!api)
        return core::fail(api.error());
    sherpa::OfflineTtsConfig config {};
    config.model.vits.model = voice.model.c_str();
    config.model.vits.lexicon = "";
    config.model.vits.tokens = voice.tokens.c_str();
    config.model.vits.data_dir = voice.data_dir.c_str();
    config.model.vits.noise_scale = 0.667f;
    config.model.vits.noise_scale_w = 0.8f;
    config.model.vits.length_scale = 1.0f;
    config.model.vits.dict_dir = "";
    config.model.num_threads = threads;
    config.model.debug = 0;
    config.model.provider = "cpu";
    config.max_num_sentences = 0;
    config.silence_scale = 0.0f;
    const Api *a = *api;
    // Kept in a named string because create_guarded takes a plain pointer, which must stay valid
    // until it returns. The message names the data folder, since the library may give no reason of
    // its own.
    const std::string refused
        = "the speech library could not load it with the data folder " + voice.data_dir;
    auto tts = create_guarded<const sherpa::Tts *>(
        [&] { return a->CreateOfflineTts(&config); }, refused.c_str());
    if (!tts)
        return core::fail(tts.error());
    return std::unique_ptr<Synthesizer>(std::make_unique<SherpaSynthesizer>(a, *tts));
}

Result<std::unique_ptr<SequenceTranslator>> SherpaBackends::create_translator(
    const std::string &dir, int32_t threads)
{
    return create_ctranslate2(m_folder, dir, threads);
}

// The module's entry point reports through its last two arguments: on true `translator` holds the
// object, on false `error` holds the reason. Ownership passes to the caller.
Result<std::unique_ptr<SequenceTranslator>> create_ctranslate2(
    const std::string &module_folder, const std::string &dir, int32_t threads)
{
    auto entry = open_translation_module(module_folder);
    if (!entry)
        return core::fail(entry.error());
    std::unique_ptr<SequenceTranslator> translator;
    std::string error;
    if (!(*entry)(dir, threads, translator, error))
        return core::fail(error);
    return translator;
}

} // namespace velok::voice
