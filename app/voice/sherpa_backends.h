#pragma once

#include <string>

#include "voice/backends.h"

namespace velok::voice {

// The engine's models through the speech library found in `library_folder`, and translation
// through CTranslate2 where the build found it.
class SherpaBackends : public Backends
{
public:
    explicit SherpaBackends(std::string library_folder)
        : m_folder(std::move(library_folder))
    { }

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

private:
    std::string m_folder;
};

// CTranslate2 over a converted model folder, through the translation module in
// `module_folder`; fails where the build has no such module.
core::Result<std::unique_ptr<SequenceTranslator>> create_ctranslate2(
    const std::string &module_folder, const std::string &dir, int32_t threads);

// Whether the language is one the recogniser's model knows; true when the model does not say.
bool whisper_knows_language(const std::string &encoder, const std::string &language);

} // namespace velok::voice
